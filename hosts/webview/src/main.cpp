// lumo-webview: an application's folder in a window, its pages calling the modules of the
// libraries named on the command line.
//   lumo-webview [options] DIR LIBRARY...
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "command_line.hpp"
#include "lumo/webview.hpp"

namespace {

const char* const usage =
    "usage: lumo-webview [options] DIR library...\n"
    "  Opens DIR/index.html in a window; its pages call the libraries' modules.\n"
    "  --title TEXT              the window's title (default lumo)\n"
    "  --size WIDTHxHEIGHT       the window's size (default 1024x768)\n"
    "  --page PATH               the page to open under DIR (default /index.html)\n"
    "  --refuse-links            refuse links away from the application instead of opening\n"
    "                            them in the system browser\n"
    "  --console                 the page's console messages on standard output\n"
    "  --snapshot FILE           write a PNG of the window once the page has loaded and\n"
    "                            settled, then quit\n"
    "  --snapshot-delay MS       how long it settles first (default 1500)\n"
    "  --max-message-bytes N     the largest message read (default 16 MiB)\n"
    "  --max-depth N             the deepest nesting of a message (default the bridge's)\n"
    "  --max-calls N             calls in flight per window (default 1024)\n";

// Prints the reason and the usage text. main() returns this 2, which sets a bad command line apart
// from the 1 of a failed library, window or snapshot.
int fail(const std::string& what) {
    std::fprintf(stderr, "lumo-webview: %s\n%s", what.c_str(), usage);
    return 2;
}

}  // namespace

// Reads the command line into the window's options, loads the libraries, then opens one window and
// stays in the loop until that window closes or the snapshot is done.
int main(int argc, char** argv) {
    lumo::webview::WindowOptions options;
    std::string snapshot;
    std::size_t delay = 1500;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        // Options that take a number share one path: `count` points at the variable to fill, the
        // delay or one of the limits, and is null for other options.
        std::size_t* count =
            option == "--snapshot-delay" ? &delay : lumo_serve::limitOption(option, options.limits);
        if (count) {
            // The increment steps over the value, so that the loop does not read it as an argument
            // of its own.
            if (!hasValue || !lumo_serve::readCount(argv[++i], *count))
                return fail(option + " needs a number");
        } else if (option == "--title" || option == "--page" || option == "--snapshot") {
            if (!hasValue) return fail(option + " needs a value");
            std::string& target = option == "--title"  ? options.title
                                  : option == "--page" ? options.page
                                                       : snapshot;
            target = argv[++i];
        } else if (option == "--size") {
            // sscanf() must fill both numbers: 800x600 yields 2, while 800 alone yields 1 and is
            // refused, as is a zero or negative size.
            if (!hasValue ||
                std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2 ||
                options.width <= 0 || options.height <= 0)
                return fail("--size needs WIDTHxHEIGHT");
        } else if (option == "--console") {
            options.console = true;
        } else if (option == "--refuse-links") {
            options.openExternalLinks = false;
        } else if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (option.rfind("--", 0) == 0) {
            return fail("unknown option " + option);
        } else {
            positional.push_back(option);
        }
    }
    if (positional.empty()) return fail("which folder?");
    options.folder = positional.front();
    // With an error code, a path that cannot be examined counts as no folder instead of throwing.
    std::error_code error;
    if (!std::filesystem::is_directory(options.folder, error))
        return fail("no folder " + options.folder.string());
    // The first positional argument was the folder; the rest, possibly none, are libraries. They
    // load before the window opens, so that their modules are there when the page calls.
    if (!lumo_serve::loadLibraries({positional.begin() + 1, positional.end()}, "lumo-webview"))
        return 1;

    int status = 0;
    // What the callbacks need, reached through one pointer. It lives in main() and so outlasts the
    // loop that runs them; `window` stays null until the window exists.
    struct Snapshot {
        lumo::webview::Window* window;
        std::string file;
        int* status;
    } shot{nullptr, snapshot, &status};
    if (!snapshot.empty()) {
        options.onLoaded = [&shot, delay, armed = true]() mutable {
            // onLoaded runs after each finished load, but only the first one starts the timer.
            if (!std::exchange(armed, false)) return;
            // The delay counts milliseconds: 1500 waits a second and a half after the load.
            g_timeout_add(
                static_cast<guint>(delay),
                +[](gpointer data) -> gboolean {
                    auto* shot = static_cast<Snapshot*>(data);
                    shot->window->snapshot(shot->file, [shot](bool written) {
                        if (!written) {
                            std::fprintf(stderr, "lumo-webview: cannot write %s\n",
                                         shot->file.c_str());
                            *shot->status = 1;
                        }
                        lumo::webview::quit();
                    });
                    return G_SOURCE_REMOVE;
                },
                &shot);
        };
    }
    try {
        lumo::webview::Window window(options);
        // Set before run(), since the timer that reads it fires from the loop.
        shot.window = &window;
        lumo::webview::run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    // Still 0 unless the snapshot could not be written.
    return status;
}
