// The WebSocket transport driven by a client of the same library: what it refuses, and that it
// stays up and answers after every refusal.
#include "web_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <lumo/lumo.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Tests the web transport through real connections: who may open the socket, which files are
// served, how bad or excessive messages are answered and whether closed sockets are let go. The
// fixture runs a WebServer on a thread of the test process, and Client talks to it with a time
// bound on each operation. Calls to "hold" park their callbacks in a list shared with the server's
// side under a mutex, so a test decides when they finish. ServeProgram starts the real program
// instead, and its first output line supplies the port and token a Client needs.
extern char** environ;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using lumo::json;
using namespace std::chrono_literals;

// Calls of webtest.hold stay pending until the test lets them go.
std::mutex heldMutex;
// Callbacks of the pending calls. The list outlives a single test, so it has to be emptied between
// tests or heldCount() would count leftovers.
std::vector<std::function<void(const json&)>> held;

// SetUp calls this for each test, but the local static runs the registration only once per
// process.
void registerModule() {
    static const bool registered = [] {
        auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("webtest");
        module->addTypedFunction(
            "sum", [](int a, int b) { return a + b; }, {"a", "b"}, "a + b");
        module->addJsonWrappedFunction("hold", [](const json&) {
            return lumo::subscription<json>(
                [](std::function<void(const json&)> resolve, std::function<void(std::exception&)>) {
                    // The callback is stored and not called, which keeps the call in flight until
                    // releaseHeld() takes it.
                    std::lock_guard<std::mutex> lock(heldMutex);
                    held.push_back(std::move(resolve));
                });
        });
        return true;
    }();
    (void)registered;
}

void releaseHeld() {
    std::vector<std::function<void(const json&)>> taken;
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        // The callbacks are swapped out under the lock and called after it is released. A callback
        // that led to another "hold" call would otherwise block on the mutex its own thread holds.
        taken.swap(held);
    }
    for (auto& resolve : taken) resolve(json(nullptr));
}

std::size_t heldCount() {
    std::lock_guard<std::mutex> lock(heldMutex);
    return held.size();
}

// A client on its own io context whose every operation has a bound.
class Client {
public:
    explicit Client(unsigned short port) : port(port) {}

    // Runs one asynchronous operation; one that does not end in time fails the test.
    template <class Start>
    beast::error_code wait(Start start, std::chrono::seconds bound = 10s) {
        std::optional<beast::error_code> outcome;
        // The handler takes the error code and ignores further arguments, so the same one fits
        // connecting, the handshake, reading and writing.
        start([&](beast::error_code failed, auto&&...) { outcome = failed; });
        // An io_context that ran out of work stays stopped, and run_one_for would return at once
        // without this restart.
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // One operation can take several internal handlers, so the loop runs them one by one until
        // the outcome is set or the time is up.
        while (!outcome && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(deadline - std::chrono::steady_clock::now());
        }
        if (!outcome) {
            ADD_FAILURE() << "an operation did not end in time";
            // Closing the socket makes the pending operation finish with an error. Its handler
            // must run before this function returns, because it writes to the local outcome by
            // reference.
            beast::get_lowest_layer(ws).close();
            io.restart();
            io.run_for(1s);
            return net::error::timed_out;
        }
        return *outcome;
    }

    beast::error_code connect() {
        return wait([&](auto handler) {
            beast::get_lowest_layer(ws).async_connect(
                tcp::endpoint(net::ip::make_address("127.0.0.1"), port), handler);
        });
    }

    // The HTTP status of the upgrade: 101 when the socket opened.
    unsigned open(const std::string& target, std::optional<std::string> origin,
                  std::optional<std::string> host = std::nullopt) {
        // The result 0 stands for a failed connection and is no HTTP status, so it cannot match an
        // expected 101, 403 or 404.
        if (connect()) return 0;
        const std::string hostHeader = host.value_or("127.0.0.1:" + std::to_string(port));
        // The decorator stays stored in the stream after this call, so it holds its own copy of
        // the origin. Without an origin the header is left out altogether, which differs from
        // sending an empty one.
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (origin) request.set(http::field::origin, *origin);
        }));
        const auto failed = wait(
            [&](auto handler) { ws.async_handshake(upgradeAnswer, hostHeader, target, handler); });
        // A refused upgrade also ends the handshake with an error, but its status, such as 403, is
        // in upgradeAnswer and is what the caller wants. An error together with 101 means that the
        // socket did not open after all.
        if (failed && upgradeAnswer.result_int() == 101) return 0;
        return upgradeAnswer.result_int();
    }

    beast::error_code send(const std::string& text) {
        ws.text(true);
        return wait([&](auto handler) { ws.async_write(net::buffer(text), handler); });
    }

    // The next message, or nothing when the socket ended (its close code then in closeCode()).
    std::optional<json> next() {
        // async_read appends to the buffer, so the previous message has to be removed first or
        // both would be parsed as one text.
        buffer.consume(buffer.size());
        // Any error counts as the end of the socket, including a timeout, which wait() has already
        // reported as a failure.
        if (wait([&](auto handler) { ws.async_read(buffer, handler); })) return std::nullopt;
        return json::parse(beast::buffers_to_string(buffer.data()));
    }

    // The answer to the call with `id`, skipping other messages.
    std::optional<json> answerTo(int id) {
        for (;;) {
            auto message = next();
            // The end of the socket leaves the loop as well, so a caller gets an empty value
            // instead of waiting for an answer that cannot come. The defaults "" and -1 let
            // messages without these fields be skipped.
            if (!message ||
                (message->value("type", "") == "result" && message->value("id", -1) == id))
                return message;
        }
    }

    websocket::close_code closeCode() const {
        // The code is zero when no close frame was received, for example after a reset.
        return static_cast<websocket::close_code>(ws.reason().code);
    }

    // Ends the TCP connection without a closing handshake, as a client does that simply
    // disappears.
    void drop() { beast::get_lowest_layer(ws).close(); }

    // The context is declared before the stream built on it, so it is also destroyed after it.
    // Both are public because tests run their own operations on the stream.
    net::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};

private:
    unsigned short port;
    beast::flat_buffer buffer;
    websocket::response_type upgradeAnswer;
};

json sumCall(int id) {
    return {{"type", "call"},
            {"id", id},
            {"moduleName", "webtest"},
            {"funcName", "sum"},
            {"args", {1, 2}}};
}

class WebServerTest : public ::testing::Test {
protected:
    // One MiB, 1048576 bytes; the size tests build their messages relative to it.
    static constexpr std::size_t maxMessage = 1 << 20;

    void SetUp() override {
        registerModule();
        scratch = testsupport::makeScratchDirectory("lumo_web_");
        root = scratch / "app";
        std::filesystem::create_directories(root);
        std::ofstream(root / "index.html") << "<p>app</p>";
        std::ofstream(root / "main.mjs") << "export {};";
        // This file lies beside the served folder, not in it, so no request may return its text.
        std::ofstream(scratch / "secret.txt") << "secret";
        // The link leads from inside the served folder to the file outside. Where links cannot be
        // created the error is ignored, and the request through it then asks for a path that does
        // not exist.
        std::error_code noLinks;
        std::filesystem::create_directory_symlink(scratch, root / "out", noLinks);

        lumo_serve::WebSettings settings;
        settings.root = root;
        // This origin differs from the server's own, so only the allow-list can admit it.
        settings.allowedOrigins = {"http://127.0.0.1:9"};
        // The limits are small so that a test reaches them with nine sockets or five pending
        // calls.
        settings.maxConnections = 8;
        settings.limits.maxMessageBytes = maxMessage;
        settings.limits.maxCallsInFlight = 4;
        server = std::make_unique<lumo_serve::WebServer>(settings);
        // run() occupies its thread until stop() is called, so the server gets a thread of its
        // own.
        serving = std::thread([this] { server->run(); });
        port = server->port();
        own = "http://127.0.0.1:" + std::to_string(port);
        socketTarget = "/lumo?token=" + server->token();
    }

    void TearDown() override {
        // The order matters: stop() lets run() return, and the thread must be joined before the
        // server it uses is destroyed. Calls still held, for instance after a test that failed
        // halfway, are released last so the next test starts with an empty list.
        server->stop();
        serving.join();
        server.reset();
        releaseHeld();
        std::filesystem::remove_all(scratch);
    }

    // A socket that opened and read its hello.
    std::unique_ptr<Client> openSocket() {
        auto client = std::make_unique<Client>(port);
        EXPECT_EQ(client->open(socketTarget, own), 101u);
        // The hello is consumed here, so the first next() of a test already returns an answer to
        // what it sent.
        const auto hello = client->next();
        EXPECT_TRUE(hello && hello->value("type", "") == "hello");
        return client;
    }

    // Uses a new connection, which shows that the server still accepts sockets and not merely that
    // an old one survived.
    void expectAnswers() {
        auto client = openSocket();
        client->send(sumCall(1).dump());
        const auto answer = client->answerTo(1);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["envelope"], json({{"success", true}, {"result", 3}}));
    }

    struct HttpAnswer {
        // Stays 0 when no complete answer arrived, so a failed connection is not taken for a
        // status the server sent.
        unsigned status = 0;
        http::response<http::string_body> response;
    };

    HttpAnswer get(const std::string& target, std::optional<std::string> host = std::nullopt,
                   http::verb verb = http::verb::get) {
        Client client(port);
        HttpAnswer answer;
        if (client.connect()) return answer;
        // Only the TCP layer of the client is used, without a WebSocket handshake, so a plain HTTP
        // request gets the same time bounds.
        auto& stream = beast::get_lowest_layer(client.ws);
        // The target is sent exactly as given. A path such as "/../secret.txt" therefore reaches
        // the server with its dots, which many HTTP clients would have resolved beforehand.
        http::request<http::string_body> request(verb, target, 11);
        request.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
        request.prepare_payload();
        if (client.wait([&](auto handler) { http::async_write(stream, request, handler); }))
            return answer;
        beast::flat_buffer buffer;
        if (client.wait(
                [&](auto handler) { http::async_read(stream, buffer, answer.response, handler); }))
            return answer;
        answer.status = answer.response.result_int();
        return answer;
    }

    std::filesystem::path scratch;
    std::filesystem::path root;
    std::unique_ptr<lumo_serve::WebServer> server;
    std::thread serving;
    unsigned short port = 0;
    std::string own;
    std::string socketTarget;
};

TEST_F(WebServerTest, TheUrlCarriesTheTokenInItsFragment) {
    EXPECT_EQ(server->token().size(), 64u);
    EXPECT_EQ(server->token().find_first_not_of("0123456789abcdef"), std::string::npos);
    // The token follows the "#", the part of an address that browsers do not send in requests.
    EXPECT_EQ(server->url(), own + "/#token=" + server->token());
    lumo_serve::WebSettings settings;
    settings.root = root;
    // This server is never run; constructing it is enough to give it a token.
    lumo_serve::WebServer another(settings);
    EXPECT_NE(another.token(), server->token());
}

TEST_F(WebServerTest, OpensTheSocketOnlyWithTheTokenFromItsOwnOriginAndHost) {
    const std::string token = server->token();
    std::string wrong = token;
    // Changing just the last digit keeps the length and the alphabet valid, so the case can only
    // be refused by comparing the whole token.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string portText = std::to_string(port);
    // Most rows change one part of a request that would succeed, so the status shows which check
    // answered. A wrong token, origin or host gives 403, while another path gives 404 even with
    // the right token. The localhost row changes origin and host together and still opens.
    const struct {
        const char* what;
        std::string target;
        std::optional<std::string> origin;
        std::optional<std::string> host;
        unsigned status;
    } cases[] = {
        {"all right", socketTarget, own, std::nullopt, 101},
        {"by the name localhost", socketTarget, "http://localhost:" + portText,
         "localhost:" + portText, 101},
        {"an origin on the allow-list", socketTarget, "http://127.0.0.1:9", std::nullopt, 101},
        {"no token", "/lumo", own, std::nullopt, 403},
        {"an empty token", "/lumo?token=", own, std::nullopt, 403},
        {"a wrong token", "/lumo?token=" + wrong, own, std::nullopt, 403},
        {"a prefix of the token", "/lumo?token=" + token.substr(0, 63), own, std::nullopt, 403},
        {"the token and more", socketTarget + "0", own, std::nullopt, 403},
        {"the token upper-cased", "/lumo?token=" + std::string(64, 'A'), own, std::nullopt, 403},
        {"another path", "/other?token=" + token, own, std::nullopt, 404},
        {"a foreign origin", socketTarget, "http://evil.example", std::nullopt, 403},
        {"another port's origin", socketTarget, "http://127.0.0.1:" + std::to_string(port + 1),
         std::nullopt, 403},
        {"an https origin", socketTarget, "https://127.0.0.1:" + portText, std::nullopt, 403},
        {"a null origin", socketTarget, "null", std::nullopt, 403},
        {"no origin", socketTarget, std::nullopt, std::nullopt, 403},
        {"a foreign host (DNS rebinding)", socketTarget, own, "evil.example:" + portText, 403},
        {"a foreign host with its own origin", socketTarget, "http://evil.example:" + portText,
         "evil.example:" + portText, 403},
        {"the right host on another port", socketTarget, own,
         "127.0.0.1:" + std::to_string(port + 1), 403},
        {"a host without its port", socketTarget, own, "127.0.0.1", 403},
    };
    for (const auto& each : cases) {
        Client client(port);
        EXPECT_EQ(client.open(each.target, each.origin, each.host), each.status) << each.what;
    }
    // After the refusals above, a regular client must still get its answer.
    expectAnswers();
}

TEST_F(WebServerTest, ServesOnlyTheFolderWithItsHeaders) {
    const auto page = get("/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.response.body(), "<p>app</p>");
    EXPECT_EQ(page.response[http::field::content_type], "text/html; charset=utf-8");
    const std::string portText = std::to_string(port);
    // The policy names the socket's address in both spellings with the actual port, since the page
    // may have been opened under either name.
    EXPECT_EQ(page.response["Content-Security-Policy"],
              "default-src 'self'; connect-src 'self' ws://127.0.0.1:" + portText +
                  " ws://localhost:" + portText +
                  "; object-src 'none'; frame-ancestors 'none'; base-uri 'none'");
    EXPECT_EQ(page.response["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(page.response["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(page.response[http::field::cache_control], "no-store");
    EXPECT_EQ(get("/main.mjs").response[http::field::content_type],
              "text/javascript; charset=utf-8");

    // The encoded rows stand for ways out of the folder: %2e is a dot, %2f a slash and %5c a
    // backslash. "%252e" decodes once to the text "%2e", so that row would reach the file only if
    // the server decoded twice. "/index.html%00" must not be cut at the zero byte and served as
    // index.html. The last row shows that the host name is compared without regard to case.
    const struct {
        const char* target;
        std::optional<std::string> host;
        unsigned status;
    } cases[] = {
        {"/index.html?v=1", std::nullopt, 200},
        {"/../secret.txt", std::nullopt, 404},
        {"/%2e%2e/secret.txt", std::nullopt, 404},
        {"/..%2fsecret.txt", std::nullopt, 404},
        {"/..%5csecret.txt", std::nullopt, 404},
        {"/%252e%252e/secret.txt", std::nullopt, 404},
        {"/index.html%00", std::nullopt, 404},
        {"/out/secret.txt", std::nullopt, 404},
        {"//etc/passwd", std::nullopt, 404},
        {"/missing.html", std::nullopt, 404},
        {"/", std::string("evil.example:") + std::to_string(port), 403},
        {"/", std::string("localhost:") + std::to_string(port), 200},
        {"/", std::string("LOCALHOST:") + std::to_string(port), 200},
    };
    for (const auto& each : cases) {
        const auto answer = get(each.target, each.host);
        EXPECT_EQ(answer.status, each.status) << each.target;
        if (answer.status != 200) {
            // A refusal must not quote the file's content, and it carries the same header as a
            // page that was served.
            EXPECT_EQ(answer.response.body().find("secret"), std::string::npos) << each.target;
            EXPECT_EQ(answer.response["X-Content-Type-Options"], "nosniff") << each.target;
        }
    }
    EXPECT_EQ(get("/", std::nullopt, http::verb::post).status, 405u);
}

TEST_F(WebServerTest, AnswersBadMessagesAndStaysOpen) {
    auto client = openSocket();
    std::string nested = R"({"type":"call","id":1,"moduleName":"webtest","funcName":"sum","args":)";
    // The 200000 brackets stay far below the limit of 1048576 bytes, so this message is refused
    // for its depth and not for its size.
    nested += std::string(100000, '[') + std::string(100000, ']') + "}";
    // The argument alone fills the limit and the text around it goes slightly over. Such a message
    // gets an error and the socket stays open, unlike the one of twice the limit in the next test.
    const std::string tooLarge =
        R"({"type":"call","id":1,"args":")" + std::string(maxMessage, 'x') + "\"}";
    const struct {
        const char* what;
        std::string message;
    } cases[] = {
        {"not JSON", "{nope"},
        {"not an object", "[1, 2]"},
        {"an unknown type", R"({"type":"shout","id":1})"},
        {"too large", tooLarge},
        {"nested 100000 deep", nested},
    };
    // The valid calls count from 101, so their answers cannot be confused with one for the id 1
    // used in the bad messages.
    int id = 100;
    for (const auto& each : cases) {
        ASSERT_FALSE(client->send(each.message)) << each.what;
        // This reads the very next message instead of searching for one, so the error has to come
        // before anything else.
        const auto answer = client->next();
        ASSERT_TRUE(answer) << each.what;
        EXPECT_EQ(answer->value("type", ""), "error")
            << each.what << ": " << answer->dump().substr(0, 200);
        ASSERT_FALSE(client->send(sumCall(++id).dump()));
        const auto after = client->answerTo(id);
        ASSERT_TRUE(after) << each.what;
        EXPECT_EQ((*after)["envelope"]["result"], 3) << each.what;
    }
}

TEST_F(WebServerTest, ClosesWithTooBigForAMessageFarBeyondTheLimit) {
    auto client = openSocket();
    // The result is not checked, because the server may close the socket while these two MiB are
    // still being written.
    client->send(std::string(2 * maxMessage, ' '));
    EXPECT_FALSE(client->next());
    // The server closes with 1009 while the client may still be sending; its socket then ends
    // with unread bytes, and a reset may overtake the close frame. Either way the socket ended.
    const auto code = client->closeCode();
    EXPECT_TRUE(code == websocket::close_code::too_big || code == websocket::close_code{})
        << static_cast<int>(code);
    expectAnswers();
}

TEST_F(WebServerTest, RefusesCallsBeyondTheInFlightLimit) {
    auto client = openSocket();
    // With four calls allowed in flight, ten calls leave six to be refused.
    const int flood = 10;
    for (int id = 1; id <= flood; ++id) {
        client->send(json{{"type", "call"},
                          {"id", id},
                          {"moduleName", "webtest"},
                          {"funcName", "hold"},
                          {"args", json::array()}}
                         .dump());
    }
    int refused = 0;
    // The accepted calls cannot answer before releaseHeld(), so the first six messages must all be
    // refusals.
    for (int answered = 0; answered < flood - 4; ++answered) {
        const auto answer = client->next();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->value("type", ""), "result");
        EXPECT_FALSE((*answer)["envelope"]["success"]);
        ++refused;
    }
    EXPECT_EQ(refused, flood - 4);
    // An accepted call may not have reached the module yet. Releasing too early would miss it, and
    // the loop below would wait for a result that never comes. The wait ends after 1000 rounds of
    // 5 ms, about five seconds.
    for (auto wait = 0; heldCount() < 4 && wait < 1000; ++wait) std::this_thread::sleep_for(5ms);
    releaseHeld();
    int released = 0;
    while (released < 4) {
        const auto answer = client->next();
        ASSERT_TRUE(answer);
        if (answer->value("type", "") == "result") ++released;
    }
    // The four finished calls must have freed their places, or this one would be refused too.
    client->send(sumCall(99).dump());
    const auto after = client->answerTo(99);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["envelope"]["result"], 3);
}

TEST_F(WebServerTest, RefusesSocketsBeyondTheConnectionLimit) {
    // The clients are kept in the vector because destroying one closes its connection and frees a
    // place.
    std::vector<std::unique_ptr<Client>> open;
    for (int each = 0; each < 8; ++each) open.push_back(openSocket());
    Client extra(port);
    // The ninth socket is refused only after its upgrade succeeded, so the client receives a
    // message with the reason and then a close code that invites it to retry.
    ASSERT_EQ(extra.open(socketTarget, own), 101u);
    const auto refusal = extra.next();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->value("type", ""), "error");
    EXPECT_FALSE(extra.next());
    EXPECT_EQ(extra.closeCode(), websocket::close_code::try_again_later);

    // Destroying the client closes its connection, but the server learns of that on its own
    // thread. The loop gives it up to five seconds before a new socket is tried.
    open.pop_back();
    for (int wait = 0; server->openConnections() >= 8 && wait < 1000; ++wait) {
        std::this_thread::sleep_for(5ms);
    }
    expectAnswers();
}

TEST_F(WebServerTest, ThousandSocketsOpenedAndDroppedLeaveNothingBehind) {
    for (int each = 0; each < 1000; ++each) {
        Client client(port);
        ASSERT_EQ(client.open(socketTarget, own), 101u) << each;
        // The two conditions mix the ways a socket can end: number 0 sends a call and closes
        // properly, 1 does neither, 2 only closes and 3 only sends a call. The answer to the call
        // is not awaited, so the server may have to finish it for a client that is gone.
        if (each % 3 == 0) {
            ASSERT_TRUE(client.next());
            client.send(sumCall(1).dump());
        }
        if (each % 2 == 0) {
            client.wait([&](auto handler) {
                client.ws.async_close(websocket::close_code::normal, handler);
            });
        }
        client.drop();
    }
    // The last connections may still be winding down, so the count gets up to ten seconds to reach
    // zero.
    for (int wait = 0; server->openConnections() > 0 && wait < 2000; ++wait) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(server->openConnections(), 0u);
    expectAnswers();
}

// lumo-serve --web as a script starts it: its first line names the address, and a signal ends it.
class ServeProgram {
public:
    explicit ServeProgram(std::vector<std::string> arguments) {
        int out[2];
        // If the pipe cannot be made, pid and output stay -1, and the destructor then leaves both
        // alone.
        if (::pipe(out) != 0) return;
        arguments.insert(arguments.begin(), LUMO_SERVE);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output goes to the pipe; the child shares the test's standard input and
        // standard error.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (::posix_spawn(&pid, LUMO_SERVE, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output = out[0];
    }
    ~ServeProgram() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0) ::close(output);
    }

    // The first line of standard output, or what came before the bound ran out.
    std::string firstLine() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{output, POLLIN, 0};
            // Short polls of 100 ms let the loop check its deadline even when the program prints
            // nothing.
            if (::poll(&ready, 1, 100) <= 0) continue;
            char chunk[256];
            const auto got = ::read(output, chunk, sizeof chunk);
            if (got <= 0) break;
            line.append(chunk, static_cast<std::size_t>(got));
        }
        // Without a newline find() returns npos, and substr then keeps the whole text, which a
        // failed match can show.
        return line.substr(0, line.find('\n'));
    }

    // The exit status, or -1 when it did not end in time.
    int endWith(int signal) {
        // A signal of 0 sends nothing, and the call just waits for the program to end by itself.
        if (signal) ::kill(pid, signal);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                // Ending through its own handler gives the program's exit status, while being
                // killed by SIGTERM (15) would give 143. That is how the caller tells an orderly
                // end from a plain kill.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

private:
    pid_t pid = -1;
    int output = -1;
    bool ended = false;
};

TEST(ServeWeb, PrintsItsAddressFirstServesModulesAndEndsOnASignal) {
    const auto scratch = testsupport::makeScratchDirectory("lumo_serve_web_");
    std::ofstream(scratch / "index.html") << "<p>app</p>";
    // Port 0 lets the system choose a free port, so the printed line is the only place the test
    // can learn it from.
    ServeProgram serve({"--web", scratch.string(), "--no-open", "--port", "0", LUMO_SERVE_MODULE});
    const std::string line = serve.firstLine();
    std::smatch parts;
    // regex_match has to cover the entire line, so extra text before or after the address fails.
    // The matches in parts point into line, which must therefore stay alive and unchanged while
    // they are used.
    ASSERT_TRUE(std::regex_match(
        line, parts,
        std::regex(R"(lumo-serve: http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64}))")))
        << line;
    const auto port = static_cast<unsigned short>(std::stoi(parts[1]));
    Client client(port);
    ASSERT_EQ(client.open("/lumo?token=" + parts[2].str(), "http://127.0.0.1:" + parts[1].str()),
              101u);
    // The hello is taken off first, and the call then goes to the module that the program loaded
    // from the library.
    ASSERT_TRUE(client.next());
    client.send(json{
        {"type", "call"}, {"id", 1}, {"moduleName", "serve"}, {"funcName", "sum"}, {"args", {1, 2}}}
                    .dump());
    const auto answer = client.answerTo(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["envelope"]["result"], 3);
    EXPECT_EQ(serve.endWith(SIGTERM), 0);
    std::filesystem::remove_all(scratch);
}

TEST(ServeWeb, BadCommandLinesStopAtOnce) {
    const auto scratch = testsupport::makeScratchDirectory("lumo_serve_web_");
    // Errors in the command line itself, including a folder that does not exist, give 2. An
    // address that cannot be used or a library that does not load gives 1, and asking for help is
    // a success.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"no folder", {"--web"}, 2},
        {"a folder that is not there", {"--web", (scratch / "missing").string()}, 2},
        {"an unknown option", {"--web", scratch.string(), "--shout"}, 2},
        {"a port out of range", {"--web", scratch.string(), "--port", "70000"}, 2},
        {"a port that is no number", {"--web", scratch.string(), "--port", "x"}, 2},
        {"an address that is none", {"--web", scratch.string(), "--bind", "nowhere"}, 1},
        {"a library that does not load", {"--web", scratch.string(), "--no-open", "missing.so"}, 1},
        {"help", {"--web", "--help"}, 0},
    };
    for (const auto& each : cases) {
        ServeProgram serve(each.arguments);
        // A program that wrongly kept running yields -1 after 20 seconds, which matches no
        // expected status, and the destructor then kills it.
        EXPECT_EQ(serve.endWith(0), each.status) << each.what;
    }
    std::filesystem::remove_all(scratch);
}

}  // namespace
