// lumo-serve: native modules for a JavaScript client that speaks in messages.
//   lumo-serve --stdio [limits] lib.so...
//   lumo-serve --web DIR [options] lib.so...   (its command line: web_main.cpp)
// The options choose the transport and the limits; the libraries are loaded before it starts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "transports.hpp"
#include "web_main.hpp"

namespace {

const char* const usage =
    "usage: lumo-serve --stdio [options] library...\n"
    "       lumo-serve --web DIR [options] library...   (lumo-serve --web --help)\n"
    "  --stdio                   JSON lines on standard input and output\n"
    "  --max-message-bytes N     the largest message read (default 16 MiB)\n"
    "  --max-depth N             the deepest nesting of a message (default the bridge's)\n"
    "  --max-calls N             calls in flight per connection (default 1024)\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--web") == 0) {
        return lumo_serve::runWeb(std::vector<std::string>(argv + 2, argv + argc));
    }
    enum class Mode { none, stdio } mode = Mode::none;
    lumo::ConnectionLimits limits;
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        std::size_t* count = lumo_serve::limitOption(option, limits);
        if (option == "--stdio") {
            mode = Mode::stdio;
        } else if (count) {
            if (i + 1 >= argc || !lumo_serve::readCount(argv[++i], *count)) {
                std::fprintf(stderr, "lumo-serve: %s needs a number\n%s", option.c_str(), usage);
                return 2;
            }
        } else if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (option.rfind("--", 0) == 0) {
            std::fprintf(stderr, "lumo-serve: unknown option %s\n%s", option.c_str(), usage);
            return 2;
        } else {
            libraries.push_back(option);
        }
    }
    if (mode == Mode::none) {
        std::fputs(usage, stderr);
        return 2;
    }
    // Another transport goes here: its mode above, its run below.
    if (mode == Mode::stdio) lumo_serve::reserveStdout();
    if (!lumo_serve::loadLibraries(libraries, "lumo-serve")) return 1;
    return lumo_serve::runStdio(limits);
}
