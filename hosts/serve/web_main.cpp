/*
 * Turns the words after --web into WebOptions, loads the libraries named there and serves until a
 * signal comes. The order is fixed in runWeb: parsing, loading, listening, printing the address,
 * starting the browser, then serving. The server runs on the calling thread, while a second
 * io_context on its own thread waits for SIGINT or SIGTERM and calls stop(), which lets run()
 * return.
 */
#include "web_main.hpp"

#include "command_line.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace lumo_serve {

namespace {

// Reads the whole text as a number from 0 to `most`. stoull stops at the first character it can't
// use, so `used` is compared with the length: "80x" gives 2 of 3 and is refused. A leading '-' is
// refused by hand because stoull accepts it and wraps the value round.
std::size_t count(const std::string& option, const std::string& text, std::size_t most) {
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        // Text without digits and a number too large for the type both land here. An empty text
        // would then pass the length comparison, 0 being its size, hence the separate test for it.
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || value > most) {
        throw std::invalid_argument(option + " wants a number up to " + std::to_string(most) +
                                    ", not '" + text + "'");
    }
    return static_cast<std::size_t>(value);
}

// Without a shell, the address as one argument; the child is waited for so that none is left.
void openBrowser(const std::string& url) {
    std::string program = "xdg-open";
    // The argument array takes pointers to writable characters, so the address is copied into a
    // string of its own.
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    // The error comes back as the result, not through errno. A failure costs nothing but the
    // browser: the address is already printed and serving goes on.
    if (::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "lumo-serve: could not start xdg-open; open the address above\n");
        return;
    }
    // `child` is captured by value because this function returns while the thread still waits.
    std::thread([child] {
        int status = 0;
        ::waitpid(child, &status, 0);
    }).detach();
}

const char* const usage =
    "usage: lumo-serve --web DIR [options] library...\n"
    "  DIR                       the folder of the application's pages\n"
    "  --port N                  the port (default 0: any free port)\n"
    "  --bind ADDRESS            the address listened on (default 127.0.0.1)\n"
    "  --no-open                 do not open the user's browser\n"
    "  --allow-origin ORIGIN     another origin whose pages may connect (repeatable)\n"
    "  --max-connections N       open sockets at most (default 64)\n"
    "  --max-message-bytes N     the largest message read (default 16 MiB)\n"
    "  --max-depth N             the deepest nesting of a message (default the bridge's)\n"
    "  --max-calls N             calls in flight per socket (default 1024)\n";

}  // namespace

// Goes through the words once: the first that is no option is the folder, later ones are libraries
// in their order. A repeated option replaces its earlier value, except --allow-origin, which adds
// to the list.
WebOptions parseWebOptions(const std::vector<std::string>& arguments) {
    WebOptions options;
    bool haveRoot = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        // Moves `at` onto the value, so the loop's own step then passes it: for "--port 8080" at
        // index 0 it returns word 1 and the loop goes on at 2. `argument` stays bound to the
        // option's name for the messages.
        auto value = [&]() -> const std::string& {
            if (at + 1 >= arguments.size())
                throw std::invalid_argument(argument + " wants a value");
            return arguments[++at];
        };
        if (argument == "--port") {
            options.settings.port = static_cast<unsigned short>(count(argument, value(), 65535));
        } else if (argument == "--bind") {
            options.settings.bind = value();
        } else if (argument == "--no-open") {
            options.openBrowser = false;
        } else if (argument == "--allow-origin") {
            options.settings.allowedOrigins.push_back(value());
        } else if (argument == "--max-connections") {
            options.settings.maxConnections = count(argument, value(), 1u << 20);
        } else if (argument == "--max-message-bytes") {
            options.settings.limits.maxMessageBytes =
                count(argument, value(), std::size_t{1} << 30);
        } else if (argument == "--max-depth") {
            options.settings.limits.maxDepth = count(argument, value(), 1u << 24);
        } else if (argument == "--max-calls") {
            options.settings.limits.maxCallsInFlight = count(argument, value(), 1u << 24);
        } else if (argument.size() > 1 && argument[0] == '-') {
            throw std::invalid_argument("unknown option " + argument);
        } else if (!haveRoot) {
            options.settings.root = argument;
            haveRoot = true;
        } else {
            options.libraries.push_back(argument);
        }
    }
    if (!haveRoot) throw std::invalid_argument("--web wants the folder of the application's pages");
    std::error_code failed;
    // The overload with an error code gives false for a path that can't be examined. The other one
    // would throw filesystem_error, which runWeb's handler for invalid_argument does not catch.
    if (!std::filesystem::is_directory(options.settings.root, failed)) {
        throw std::invalid_argument("not a folder: " + options.settings.root.string());
    }
    return options;
}

// Exit status 0 is for help or a normal stop, 1 for a library or server failure, 2 for a wrong
// command line.
int runWeb(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    WebOptions options;
    try {
        options = parseWebOptions(arguments);
    } catch (const std::invalid_argument& wrong) {
        std::fprintf(stderr, "lumo-serve: %s\n%s", wrong.what(), usage);
        return 2;
    }
    if (!loadLibraries(options.libraries, "lumo-serve")) return 1;
    try {
        // The constructor already listens, so the printed address has the real port even for
        // --port 0, and a browser that connects before run() waits in the listen queue.
        WebServer server(options.settings);
        // The first line is read by scripts; the token is in the fragment, which no request
        // carries, so it reaches no log and no Referer.
        std::cout << "lumo-serve: " << server.url() << std::endl;
        if (options.openBrowser) openBrowser(server.url());

        boost::asio::io_context signals;
        boost::asio::signal_set stopSignals(signals, SIGINT, SIGTERM);
        stopSignals.async_wait([&](const boost::system::error_code&, int) { server.stop(); });
        std::thread waiter([&] { signals.run(); });
        server.run();
        // Lets the waiter's run() return also when no signal came. The join must come before
        // `server` and `signals` go, since the handler uses both by reference.
        signals.stop();
        waiter.join();
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "lumo-serve: " << failure.what() << "\n";
        return 1;
    }
}

}  // namespace lumo_serve
