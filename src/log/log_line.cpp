#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <iterator>
#include <locale>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/config.hpp"
#include "log/line_format.hpp"
#include "log/stamp.hpp"
#include "lumo/log.hpp"
#include "lumo/util.hpp"
#include "platform/system_clock.hpp"
#include "platform/thread_id.hpp"

namespace {

const char* levelLabel(LogLevelT level) {
    switch (level) {
        case LOG_DISABLED:
            return "DSBLD";
        case LOG_ERROR:
            return "ERROR";
        case LOG_WARNING:
            return "WARN";
        case LOG_INFO:
            return "INFO";
        case LOG_DEBUG:
            return "DEBUG";
        case LOG_FUNCTION:
            return "FUNC";
        case LOG_TODO:
            return "TODO";
        case LOG_TRACE:
            return "TRACE";
    }
    return "OTHER";
}

const char* baseName(const char* file) {
    const char* last = std::strrchr(file, '/');
    const char* const backslash = std::strrchr(file, '\\');
    if (backslash != nullptr && (last == nullptr || backslash > last)) last = backslash;
    return last != nullptr ? last + 1 : file;
}

// Gathers consecutive texts of the prefix and inserts them into the stream at once. With the
// stream's width at zero, as it is after any insertion, that writes what inserting them one by
// one would, for a fraction of the cost of an insertion each.
class Texts {
public:
    explicit Texts(std::ostream& out)
        : stream(out),
          plainIntegers((out.flags() & (std::ios::basefield | std::ios::showpos)) ==
                            std::ios::dec &&
                        out.getloc() == std::locale::classic()) {}

    // In the state that the setup leaves (decimal, no plus sign, the classic locale) the stream
    // writes an integer as its plain digits; in a state that a caller left, it writes it itself.
    template <typename Integer>
    void addInteger(Integer value) {
        static_assert(std::is_integral_v<Integer>);
        if (!plainIntegers) {
            write() << value;
            return;
        }
        char digits[24];
        const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
        add(digits, static_cast<std::size_t>(written.ptr - digits));
    }

    void add(const char* text, std::size_t length) {
        if (length > sizeof buffer - used) {
            write();
            if (length > sizeof buffer) {
                stream << std::string_view(text, length);
                return;
            }
        }
        std::memcpy(buffer + used, text, length);
        used += length;
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void add(const std::string& text) { add(text.data(), text.size()); }
    void add(char text) { add(&text, 1); }

    // Inserts what was gathered; the stream is then ready for what does not go through here.
    std::ostream& write() {
        if (used != 0) stream << std::string_view(buffer, used);
        used = 0;
        return stream;
    }

private:
    std::ostream& stream;
    const bool plainIntegers;
    std::size_t used = 0;
    char buffer[256];
};

// The function text goes straight to the stream buffer, also when the stream has failed and
// insertions write nothing; no string is built for it. Every match of the pattern starts with
// "<lambda_", so a text without it is written as it is, without running the pattern, and while
// the stream is good it may join the gathered texts, which writes the same.
void writeFunction(Texts& prefix, std::ostream& out, const char* function) {
    const char* const end = function + std::strlen(function);
    const bool unchanged = std::strstr(function, "<lambda_") == nullptr;
    if (unchanged && out.good()) {
        prefix.add(function, static_cast<std::size_t>(end - function));
        return;
    }
    prefix.write();
    if (unchanged) {
        std::copy(function, end, std::ostreambuf_iterator<char>(out));
        return;
    }
    std::regex_replace(std::ostreambuf_iterator<char>(out), function, end,
                       lumo::detail::lambdaNamePattern, "<lambda>");
}

}  // namespace

std::ostream* getLogger(LogArea* area, LogLevelT level, const char* file, int line,
                        const char* function) {
    using lumo::detail::logSeparator;
    std::ostream* output = lumo::detail::currentOutput();
    if (output == nullptr) output = &std::cout;
    std::ostream& out = *output;

    Texts prefix(out);
    char stamp[lumo::detail::logStampCapacity];
    prefix.add(stamp, lumo::detail::formatLogStamp(lumo::detail::systemClockTicks(), stamp));
    // A width left on the stream pads the stamp alone.
    if (out.width() != 0) prefix.write();
    prefix.add(logSeparator);
    prefix.add('T');
    prefix.addInteger(lumo::detail::currentThreadId());
    prefix.add(logSeparator);
    prefix.add(levelLabel(level));
    prefix.add(logSeparator);
    if (area != nullptr) prefix.add(area->name);
    if (function != nullptr) {
        prefix.add(logSeparator);
        writeFunction(prefix, out, function);
    }
    if (file != nullptr) {
        if (function != nullptr) {
            prefix.add(' ');
        } else {
            prefix.add(logSeparator);
        }
        prefix.add('(');
        prefix.add(baseName(file));
        prefix.add(':');
        prefix.addInteger(line);
        prefix.add(')');
    }
    prefix.add(logSeparator);
    prefix.write();
    return output;
}

namespace lumo {

std::string Loggable::Label(const char* prefix, const char* text, const char* suffix) {
    if (text == nullptr) return {};
    return vsprintf("%s%s%s", prefix != nullptr ? prefix : "", text,
                    suffix != nullptr ? suffix : "");
}

bool Loggable::areaIsLoggable(LogArea* area, LogLevelT level) {
    if (parent != nullptr) return parent->areaIsLoggable(area, level);
    return ::areaIsLoggable(area, level);
}

std::ostream* Loggable::getLogger(LogArea* area, LogLevelT level, const char* file, int line,
                                  const char* function) {
    if (parent != nullptr) return parent->getLogger(area, level, file, line, function);
    return ::getLogger(area, level, file, line, function);
}

}  // namespace lumo
