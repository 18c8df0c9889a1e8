// One connection over JSON lines: a message per line on standard input, each answer a line on
// standard output, nothing else there; diagnostics go to standard error.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "transports.hpp"

namespace lumo_serve {

namespace {

// Reads lines of at most `limit` bytes; a longer one is kept only up to one byte past the limit,
// which is enough for the connection to refuse it, so a huge line never fills the memory.
class LineReader {
public:
    LineReader(std::FILE* input, std::size_t limit) : in(input), cap(limit + 1) {}

    bool next(std::string& line) {
        line.clear();
        bool any = false;
        for (int c; (c = std::getc(in)) != EOF;) {
            any = true;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            if (line.size() < cap) line.push_back(static_cast<char>(c));
        }
        return any;
    }

private:
    std::FILE* in;
    std::size_t cap;
};

std::FILE* protocolOut = stdout;

}  // namespace

void reserveStdout() {
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    std::FILE* out = kept >= 0 ? fdopen(kept, "w") : nullptr;
    if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("lumo-serve: cannot set standard output aside");
        return;
    }
    protocolOut = out;
}

int runStdio(const lumo::ConnectionLimits& limits) {
    auto connection = lumo::Connection::create(
        [](std::string message) {
            // The connection hands out one message at a time.
            message.push_back('\n');
            std::fwrite(message.data(), 1, message.size(), protocolOut);
            std::fflush(protocolOut);
        },
        limits);
    LineReader reader(stdin, connection->limits().maxMessageBytes);
    std::string line;
    while (reader.next(line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        connection->receive(line);
    }
    connection->close();
    return 0;
}

}  // namespace lumo_serve
