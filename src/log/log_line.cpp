#include <algorithm>
#include <cstring>
#include <iostream>
#include <iterator>
#include <regex>

#include "log/config.hpp"
#include "log/stamp.hpp"
#include "lumo/log.hpp"
#include "lumo/util.hpp"
#include "platform/system_clock.hpp"
#include "platform/thread_id.hpp"
#include "process_objects.hpp"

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

// Writes straight to the stream buffer: no string is built for the function text. Every match
// of the pattern starts with "<lambda_", so a text without it is written as it is, without the
// cost of running the pattern.
void writeFunction(std::ostream& out, const char* function) {
    const char* const end = function + std::strlen(function);
    if (std::strstr(function, "<lambda_") == nullptr) {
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

    char stamp[lumo::detail::logStampCapacity];
    lumo::detail::formatLogStamp(lumo::detail::systemClockTicks(), stamp);
    out << stamp << logSeparator << 'T' << lumo::detail::currentThreadId() << logSeparator
        << levelLabel(level) << logSeparator;
    if (area != nullptr) out << area->name;
    if (function != nullptr) {
        out << logSeparator;
        writeFunction(out, function);
    }
    if (file != nullptr) {
        if (function != nullptr) {
            out << ' ';
        } else {
            out << logSeparator;
        }
        out << '(' << baseName(file) << ':' << line << ')';
    }
    out << logSeparator;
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
