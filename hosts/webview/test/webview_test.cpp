// The webview host in the real engine, one process for the whole program (one engine start):
// the browser client's suite, then what a page of another origin, a navigation away, a second
// window and a closed window must not be able to do.
#include <cairo.h>
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumo/common.hpp"
#include "lumo/static_files.hpp"
#include "lumo/webview.hpp"
#include "test_modules.hpp"

namespace fs = std::filesystem;
using lumo::json;
using lumo::webview::Window;
using lumo::webview::WindowOptions;
using namespace std::chrono_literals;

namespace {

// Runs the main loop until `done` gives true or the bound passes; whether it did.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    // The steady clock keeps the bound fixed even if the system time is changed during a wait.
    const auto end = std::chrono::steady_clock::now() + bound;
    // Wakes the loop now and then, so that the bound is seen without an event.
    const guint tick = g_timeout_add(
        10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    // `done` is asked before each turn, so a condition that already holds costs no turn of the
    // loop. The iteration blocks until some source is ready, and the 10 ms tick is one, so the
    // bound is passed by about one tick unless a handler itself takes long.
    while (!done() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, TRUE);
    // The tick returns G_SOURCE_CONTINUE and so never ends by itself; without this each call would
    // leave one more timer on the main context.
    g_source_remove(tick);
    // Asked once more, so a condition met in the very last turn still counts. `done` must
    // therefore be free of side effects.
    return done();
}

// Sleeping would stop the main loop. A condition that never holds makes pumpUntil dispatch events
// for the whole time instead.
void pumpFor(std::chrono::milliseconds time) {
    pumpUntil([] { return false; }, time);
}

// The value `body` returns in the page (as the body of an async function); a JSON null value
// with a failure when it threw or did not settle in time.
json evaluate(Window& window, const std::string& body, std::chrono::milliseconds bound = 20s) {
    // The outer optional is empty until the callback has run, the inner one when the callback
    // brought no value, which counts as a thrown script.
    std::optional<std::optional<std::string>> outcome;
    window.evaluate(body,
                    [&outcome](std::optional<std::string> text) { outcome = std::move(text); });
    if (!pumpUntil([&] { return outcome.has_value(); }, bound)) {
        ADD_FAILURE() << "no outcome within the bound: " << body;
        // ADD_FAILURE does not end the test, so callers go on with this null and must check the
        // type before they index it or read a string from it.
        return nullptr;
    }
    if (!*outcome) {
        ADD_FAILURE() << "the page's script threw: " << body;
        return nullptr;
    }
    // The callback's text is JSON, so a returned string arrives in quotes and is unquoted only by
    // this parse.
    return json::parse(**outcome);
}

// Polls the page until `probe` returns true.
bool pageReaches(Window& window, const std::string& probe, std::chrono::milliseconds bound = 20s) {
    // The bound is checked between probes only. A probe begun just before the end may still use
    // its own 5 s, so the whole wait can exceed `bound` by about that much.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        std::optional<std::optional<std::string>> outcome;
        window.evaluate(probe,
                        [&outcome](std::optional<std::string> text) { outcome = std::move(text); });
        if (!pumpUntil([&] { return outcome.has_value(); }, 5s)) return false;
        // The raw JSON text is compared, so only a real `true` counts: a probe returning 1 gives
        // "1" and is polled again. A probe that throws, as it may while the page is still loading,
        // is retried too and records no failure.
        if (*outcome && **outcome == "true") return true;
        pumpFor(50ms);
    }
    return false;
}

// An application folder: the test pages and the client, as scripts/run-web-demo lays it out.
class Site {
public:
    Site() {
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/lumo-webview-test-XXXXXX";
        base = mkdtemp(pattern);
        root = base / "site";
        // Makes `root` on the way. `sub` serves as the directory that a request must not be able
        // to list or open.
        fs::create_directories(root / "sub");
        fs::copy(LUMO_WEBVIEW_PAGES, root, fs::copy_options::recursive);
        // copy_file refuses to overwrite, so a page folder that brought its own file of either
        // name would make the constructor throw.
        for (const char* file : {"lumo.mjs", "typings.mjs"})
            fs::copy_file(fs::path(LUMO_BROWSER_DIR) / file, root / file);
        // The bait lies beside `root`, so only a path that climbs out, or the link below, leads to
        // it. The scheme test searches the answers for this text.
        fs::create_directories(base / "outside");
        std::ofstream(base / "outside" / "secret.txt") << "the secret\n";
        fs::create_symlink(base / "outside" / "secret.txt", root / "link.txt");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // remove_all deletes a symbolic link itself and not what it points to.
    ~Site() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    // A copy would delete the same folder a second time, possibly under a window still served from
    // it.
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // `base` is what gets removed at the end; `root` inside it is the only part handed to a
    // window. Files a test writes for itself go in `base`, out of the page's reach.
    fs::path base;
    fs::path root;
};

WindowOptions optionsFor(const fs::path& folder, const std::string& page) {
    WindowOptions options;
    options.title = "lumo webview test";
    options.width = 800;
    options.height = 600;
    options.folder = folder;
    options.page = page;
    // Never hand a test's links to the desktop.
    options.openExternalLinks = false;
    return options;
}

// A window whose client has connected.
std::unique_ptr<Window> openConnected(WindowOptions options) {
    // Copied first, because `options` is moved from on the next line and the failure message still
    // needs the name.
    const std::string page = options.page;
    auto window = std::make_unique<Window>(std::move(options));
    // An EXPECT, since googletest's ASSERT macros work only in functions returning void. The
    // window is handed back even when it did not connect.
    EXPECT_TRUE(pageReaches(*window, "return window.lumoReady === true;"))
        << page << " did not connect";
    return window;
}

std::unique_ptr<Window> openConnected(const fs::path& folder, const std::string& page) {
    return openConnected(optionsFor(folder, page));
}

// The suite runs as script in the page and leaves its outcome in two globals, which are read once
// it says it is done. Its 150 s bound stays below the 240 s limit in main, so a stuck suite is
// reported here and not by killing the program.
TEST(Webview, ClientSuitePassesInTheEngine) {
    Window window(optionsFor(LUMO_BROWSER_DIR, "/test/suite.html"));
    ASSERT_TRUE(pageReaches(window, "return window.lumoDone === true;", 150s))
        << "the suite did not end";
    const json results = evaluate(window, "return window.lumoResults;");
    ASSERT_TRUE(results.is_array());
    int passed = 0;
    int failed = 0;
    for (const json& result : results) {
        // An entry without "ok" counts as failed, so a malformed result cannot pass unnoticed.
        if (result.value("ok", false)) {
            ++passed;
        } else {
            ++failed;
            ADD_FAILURE() << result.value("name", "?") << ": " << result.value("error", "");
        }
    }
    std::printf("webview client suite: %d passed, %d failed\n", passed, failed);
    EXPECT_EQ(failed, 0);
    // Every test of the suite but the collector's, which needs a gc() the engine does not offer.
    EXPECT_GE(passed, 10);
}

// Requests are made by fetch inside the page, so each path goes through the engine's URL parser
// before the scheme handler sees it.
TEST(Webview, SchemeServesOnlyTheFolderByTheServersRules) {
    Site site;
    auto window = openConnected(site.root, "/app.html");
    struct Case {
        const char* path;
        int status;
        // The default fits the refusals, so those rows give only a path and a status.
        const char* type = "text/plain; charset=utf-8";
    };
    // The URL parser itself resolves "/../" and "/%2e%2e/", so these arrive as
    // "/outside/secret.txt", which the folder lacks. An encoded slash is no separator to it, so
    // "..%2f" reaches the handler intact. "%252e" decodes once to the literal text "%2e"; decoding
    // twice would give a dot. The link lies inside the folder, but its target does not.
    const Case cases[] = {
        {"/app.html", 200, "text/html; charset=utf-8"},
        {"/lumo.mjs", 200, "text/javascript; charset=utf-8"},
        {"/snapshot.css", 200, "text/css; charset=utf-8"},
        {"/app.html?v=2", 200, "text/html; charset=utf-8"},
        {"/../outside/secret.txt", 404},
        {"/%2e%2e/outside/secret.txt", 404},
        {"/..%2foutside%2fsecret.txt", 404},
        {"/sub/..%2f..%2foutside/secret.txt", 404},
        {"/%252e%252e/outside/secret.txt", 404},
        {"/sub%5c..%5c..%5coutside%5csecret.txt", 404},
        {"/link.txt", 404},
        {"/app.html%00.txt", 404},
        {"/sub/", 404},
        {"/sub", 404},
        {"/nosuch.html", 404},
        {"/%zz", 404},
    };
    for (const Case& c : cases) {
        // Dumping the path as JSON yields a quoted and escaped script literal, so percent signs
        // and the like reach fetch unchanged.
        const json answer =
            evaluate(*window, std::string("const response = await fetch(") + json(c.path).dump() +
                                  ");\n"
                                  "return [response.status, await response.text(),"
                                  " response.headers.get('content-security-policy'),"
                                  " response.headers.get('x-content-type-options'),"
                                  " response.headers.get('content-type')];");
        // Stops here when evaluate gave null, because indexing a const json that is no array is
        // undefined.
        ASSERT_TRUE(answer.is_array() && answer.size() == 5) << c.path;
        EXPECT_EQ(answer[0], c.status) << c.path;
        // The body is checked apart from the status, so an error answer that still carried the
        // file would fail.
        EXPECT_EQ(answer[1].get<std::string>().find("the secret"), std::string::npos) << c.path;
        // The policy and the nosniff header are demanded of refusals as well as of served files.
        EXPECT_EQ(answer[2], lumo::staticContentSecurityPolicy({}, {lumo::webview::appOrigin}))
            << c.path;
        EXPECT_EQ(answer[3], "nosniff") << c.path;
        EXPECT_EQ(answer[4], c.type) << c.path;
    }
    // Another host of the scheme is no page of the application: the page may not even ask.
    const json other = evaluate(*window,
                                "try { return (await fetch('lumo-app://other/app.html')).status; }"
                                " catch (error) { return error.name; }");
    // A refused fetch gives the error's name, a string and so unequal to 200; an answer with
    // another status would pass too.
    EXPECT_NE(other, 200);
}

// Serves from memory, with no folder given. The page "/" has to come from the entry "index.html",
// which holds the content of app.html; were it not found, the client would never connect.
TEST(Webview, EmbeddedFilesServeByTheSameRules) {
    WindowOptions options = optionsFor({}, "/");
    const auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    options.files = {{"index.html", read(fs::path(LUMO_WEBVIEW_PAGES) / "app.html")},
                     {"app.mjs", read(fs::path(LUMO_WEBVIEW_PAGES) / "app.mjs")},
                     {"lumo.mjs", read(fs::path(LUMO_BROWSER_DIR) / "lumo.mjs")},
                     {"typings.mjs", read(fs::path(LUMO_BROWSER_DIR) / "typings.mjs")},
                     {"sub/data.json", "[1]"}};
    auto window = openConnected(options);
    struct Case {
        const char* path;
        int status;
        const char* type;
    };
    // "/sub/..%2fsub/data.json" would name an existing entry if it were decoded and then resolved,
    // yet 404 is expected: encoded climbing is refused, not normalised. A doubled slash and a
    // query, by contrast, do not prevent a match.
    const Case cases[] = {
        {"/sub/data.json", 200, "application/json"},
        {"/sub//data.json?x", 200, "application/json"},
        {"/sub/../sub/data.json", 200, "application/json"},  // the page's URL parser drops it
        {"/sub/..%2fsub/data.json", 404, "text/plain; charset=utf-8"},
        {"/sub/%252e/data.json", 404, "text/plain; charset=utf-8"},
        {"/%2e%2e%2fsub/data.json", 404, "text/plain; charset=utf-8"},
        {"/sub%5cdata.json", 404, "text/plain; charset=utf-8"},
        {"/sub/", 404, "text/plain; charset=utf-8"},
        {"/sub", 404, "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const json answer =
            evaluate(*window, std::string("const response = await fetch(") + json(c.path).dump() +
                                  "); return [response.status, "
                                  "response.headers.get('content-type')];");
        EXPECT_EQ(answer, json::array({c.status, c.type})) << c.path;
    }
    EXPECT_EQ(evaluate(*window, "return await window.lumo.module('calc').sum(2, 3);"), 5);
}

TEST(Webview, FrameOfAnotherOriginCannotCall) {
    Site site;
    // The counter belongs to the whole process, so the test compares with its value at the start
    // and not with zero.
    const int before = webview_test::touched;
    auto window = openConnected(site.root, "/foreign.html");
    ASSERT_TRUE(pageReaches(*window, "return window.frameReport !== undefined;"))
        << "no report from the frame";
    const json report = evaluate(*window, "return window.frameReport;");
    EXPECT_EQ(report["bridge"], "undefined") << report.dump();
    EXPECT_EQ(report["parent"], "threw SecurityError") << report.dump();
    EXPECT_EQ(report["handler"], "object") << report.dump();
    ASSERT_EQ(report["posts"].size(), 4u);
    for (const json& post : report["posts"]) {
        EXPECT_EQ(post, "refused lumo: refused a message from outside the application's pages");
    }
    // A refusal seen by the frame does not prove that nothing ran; the unchanged counter does.
    EXPECT_EQ(webview_test::touched, before) << "a module ran for the frame";
    // The application's own page still can.
    EXPECT_EQ(evaluate(*window, "return await window.lumo.module('probe').touch();"), before + 1);
}

TEST(Webview, NavigationAwayIsRefusedAndReported) {
    Site site;
    // Declared before the window and so destroyed after it, since the callback holds a reference
    // to it.
    std::vector<std::string> reported;
    WindowOptions options = optionsFor(site.root, "/app.html");
    options.onExternalLink = [&reported](const std::string& uri) { reported.push_back(uri); };
    auto window = openConnected(options);
    struct Case {
        const char* script;
        const char* uri;
    };
    // Four ways out: assigning the location, clicking a link, a link meant for a new window, and a
    // data: URL, which needs no network. The top-level name "invalid" is reserved and never
    // resolves.
    const Case cases[] = {
        {"location.href = 'https://example.invalid/assigned';", "https://example.invalid/assigned"},
        {"const a = document.createElement('a'); a.href = 'https://example.invalid/clicked';"
         " document.body.append(a); a.click();",
         "https://example.invalid/clicked"},
        {"const a = document.createElement('a'); a.href = 'https://example.invalid/opened';"
         " a.target = '_blank'; document.body.append(a); a.click();",
         "https://example.invalid/opened"},
        {"location.href = 'data:text/html,<p>elsewhere</p>';", "data:text/html,<p>elsewhere</p>"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, or the report of the previous one would satisfy the wait below at
        // once.
        reported.clear();
        evaluate(*window, std::string(c.script) + " return true;");
        // The script's own outcome may come back before the navigation is decided, so the report
        // is waited for separately.
        EXPECT_TRUE(pumpUntil([&] { return !reported.empty(); }, 10s)) << c.script;
        if (!reported.empty()) {
            EXPECT_EQ(reported.front(), c.uri);
        }
        // Still the application's page, still connected.
        EXPECT_EQ(evaluate(*window, "return location.href;"),
                  std::string(lumo::webview::appOrigin) + "/app.html");
        EXPECT_EQ(evaluate(*window, "return await window.lumo.module('calc').sum(1, 2);"), 3);
    }
}

// The handoff module keeps one value for the whole process, so what the first window puts there is
// what the second one takes. The function object must be useless in the second window, and the
// first must keep the use of it.
TEST(Webview, WindowsCannotUseEachOthersFunctionObjects) {
    Site site;
    auto first = openConnected(site.root, "/app.html");
    auto second = openConnected(site.root, "/app.html");
    struct Case {
        const char* what;
        const char* hand;  // what the first window puts, in its page
    };
    const Case cases[] = {
        {"a native callable of the first window",
         "const add = await lumo.module('callbacks').makeAdder(10); window.adder = add;"
         " await lumo.module('handoff').put(add); return await add(1);"},
        {"a function of the first window's page",
         "window.kept = (x) => x; await lumo.module('handoff').put(window.kept); return 11;"},
    };
    for (const Case& c : cases) {
        // Both scripts end in 11, the first by calling its adder (10 + 1), the second by a
        // constant, so one check covers both.
        EXPECT_EQ(evaluate(*first, std::string("const lumo = window.lumo; ") + c.hand), 11)
            << c.what;
        const json refused =
            evaluate(*second,
                     "const f = await window.lumo.module('handoff').take();"
                     " if (typeof f === 'function') return 'a function';"
                     " try { await window.lumo.module('callbacks').callOnPool(f, 1);"
                     " return 'called'; } catch (error) { return error.message; }");
        // The script gives "a function" if the object arrived usable and "called" if the native
        // side accepted it; only the error of callOnPool can hold the expected text. A failing
        // take() lies outside the try and shows up here as null.
        ASSERT_TRUE(refused.is_string()) << c.what;
        EXPECT_NE(refused.get<std::string>().find("refused a function object"), std::string::npos)
            << c.what << ": " << refused;
    }
    // The first window still uses its own.
    EXPECT_EQ(evaluate(*first, "return await window.adder(1);"), 11);
}

// All 500 calls are made before any is awaited. Odd numbers go to a pool thread that calls back
// into the page, even ones to sumLater, and both must give i + 1: 3 becomes 4 by the callback, 4
// becomes 5 by the sum.
TEST(Webview, CallbacksFromPoolThreadsAmongManyCalls) {
    Site site;
    auto window = openConnected(site.root, "/app.html");
    // Calls into the page and answers interleave on both paths to the page.
    const json answers = evaluate(
        *window,
        "const callbacks = window.lumo.module('callbacks');"
        " const calc = window.lumo.module('calc');"
        " const calls = [];"
        " for (let i = 0; i < 500; ++i) {"
        "   calls.push(i % 2 ? callbacks.callOnPool((x) => x + 1, i) : calc.sumLater(i, 1));"
        " }"
        " const got = await Promise.all(calls);"
        " return got.every((value, i) => value === i + 1);",
        60s);
    EXPECT_EQ(answers, true);
}

// burst(300) sends 0 to 299 to `seen` without waiting for answers and then resolves with 300. When
// the await returns, `seen` must already hold all 300 in order; one call overtaken by the answer
// makes the length differ. Each round is awaited before the next empties the list.
TEST(Webview, MessagesReachThePageInTheOrderTheyWereMade) {
    Site site;
    auto window = openConnected(site.root, "/app.html");
    // The calls travel through evaluate_javascript, the answer in a reply: whichever comes
    // first, the page reads them in order. Several bursts at once, each its own order.
    const json orders =
        evaluate(*window,
                 "const lumo = window.lumo; const seen = [];"
                 " lumo.expose('seen', (i) => { seen.push(i); });"
                 " const orders = [];"
                 " for (let round = 0; round < 5; ++round) {"
                 "   seen.length = 0;"
                 "   const n = await lumo.module('order').burst(300);"
                 "   orders.push(seen.length === n && seen.every((v, i) => v === i));"
                 " }"
                 " return orders;",
                 60s);
    EXPECT_EQ(orders, json::array({true, true, true, true, true}));
}

TEST(Webview, ClosingTheWindowCancelsWhatIsInFlight) {
    Site site;
    bool closed = false;
    WindowOptions options = optionsFor(site.root, "/app.html");
    options.onClosed = [&closed] { closed = true; };
    auto window = openConnected(options);
    // Both counters run on through the whole process, hence the values taken before the calls.
    const int started = webview_test::hangsStarted;
    const int cancelled = webview_test::hangsCancelled;
    // The empty catch handlers keep the rejections of the calls from surfacing as unhandled ones.
    // Of the two groups only the 50 `forever` calls are counted; the `later` ones are there to
    // settle after the window has closed.
    evaluate(*window,
             "const lumo = window.lumo;"
             " for (let i = 0; i < 50; ++i) lumo.module('hang').forever().catch(() => {});"
             " for (let i = 0; i < 50; ++i) lumo.module('hang').later(200).catch(() => {});"
             " return true;");
    // Closing before all 50 have started would leave fewer to cancel, and the count below could
    // not be reached.
    ASSERT_TRUE(pumpUntil([&] { return webview_test::hangsStarted == started + 50; }, 10s));
    window->close();
    // Checked without running the loop, so onClosed has to be called before close() returns.
    EXPECT_TRUE(closed);
    EXPECT_FALSE(window->isOpen());
    EXPECT_TRUE(pumpUntil([&] { return webview_test::hangsCancelled == cancelled + 50; }, 10s));
    // The late outcomes come after the close, and go nowhere.
    pumpFor(500ms);
    // The placeholder tells a callback that never ran from one that ran with no value.
    std::optional<std::string> after = "unset";
    // No loop turn follows, so a closed window must answer from within the call itself.
    window->evaluate("return 1;", [&after](std::optional<std::string> text) { after = text; });
    EXPECT_EQ(after, std::nullopt);
}

TEST(Webview, SnapshotShowsThePage) {
    Site site;
    bool loaded = false;
    WindowOptions options = optionsFor(site.root, "/snapshot.html");
    // Waits for the load and not for a connected client, which is why openConnected is not used.
    options.onLoaded = [&loaded] { loaded = true; };
    Window window(std::move(options));
    ASSERT_TRUE(pumpUntil([&] { return loaded; }));
    const fs::path png = site.base / "snapshot.png";
    std::optional<bool> written;
    // The first frames may not be drawn yet: a few tries, each bounded.
    bool varied = false;
    for (int attempt = 0; attempt < 20 && !varied; ++attempt) {
        // Without the reset, the answer to the previous try would end the wait before the new file
        // is written.
        written.reset();
        window.snapshot(png, [&written](bool ok) { written = ok; });
        ASSERT_TRUE(pumpUntil([&] { return written.has_value(); }));
        ASSERT_TRUE(*written);
        cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
        // cairo reports a missing or broken file through the surface's status and does not return
        // a null pointer.
        ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
        EXPECT_GE(cairo_image_surface_get_width(image), 400);
        const unsigned char* data = cairo_image_surface_get_data(image);
        // The stride is the length of a row in bytes and may exceed width * 4, so rows must be
        // stepped by it. With a stride of 3200, pixel (2, 1) lies at 3200 + 8 = 3208.
        const int stride = cairo_image_surface_get_stride(image);
        const int width = cairo_image_surface_get_width(image);
        const int height = cairo_image_surface_get_height(image);
        const auto pixel = [&](int x, int y) {
            return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
        };
        // One pixel unlike the top left one is enough, and both loops stop at it. A blank frame is
        // read to its end and leads to another try.
        for (int y = 0; y < height && !varied; ++y) {
            for (int x = 0; x < width && !varied; ++x) varied = pixel(x, y) != pixel(0, 0);
        }
        cairo_surface_destroy(image);
        if (!varied) pumpFor(100ms);
    }
    EXPECT_TRUE(varied) << "the snapshot is one colour";
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A hung engine fails the program instead of hanging it.
    std::thread([] {
        // The limit covers the run of all tests together, not each one.
        std::this_thread::sleep_for(240s);
        std::fputs("FAILED: the webview tests did not end within 240 s\n", stderr);
        std::fflush(stderr);
        // _Exit skips destructors and exit handlers, which might wait for the very engine that
        // hangs. It need not flush streams either, hence the explicit flush before it.
        std::_Exit(1);
    }).detach();
    // Loaded before any test opens a window, because the module registry has no lock and must not
    // change while calls read it. RTLD_NOW resolves the library's functions at once, so a missing
    // one is reported here and not in the middle of a test.
    if (!dlopen(LUMO_BROWSER_TEST_MODULE, RTLD_NOW | RTLD_GLOBAL)) {
        std::fprintf(stderr, "cannot load %s: %s\n", LUMO_BROWSER_TEST_MODULE, dlerror());
        return 1;
    }
    return RUN_ALL_TESTS();
}
