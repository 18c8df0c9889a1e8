/*
 * Formats printf-style arguments into a std::string: the variadic form gathers its arguments into
 * a va_list and hands them to the other, which tries a stack buffer first and turns to the heap
 * only for longer text. A negative result from the first vsnprintf run ends in format_error.
 */
#include <cstdio>
#include <vector>

#include "lumo/util.hpp"

namespace lumo {

format_error::format_error(const std::string& message) : std::runtime_error(message) {}

format_error::format_error(const char* message) : std::runtime_error(message) {}

namespace {

// Ends a va_list on every way out, exceptions included.
class VaListCopy {
public:
    explicit VaListCopy(va_list original) { va_copy(copy, original); }
    ~VaListCopy() { va_end(copy); }
    VaListCopy(const VaListCopy&) = delete;
    VaListCopy& operator=(const VaListCopy&) = delete;

    va_list& get() { return copy; }

private:
    va_list copy;
};

}  // namespace

std::string vsprintf(const char* format, va_list arguments) {
    // The first run consumes `arguments`; a second run needs a copy taken before it.
    VaListCopy second(arguments);

    char buffer[128];
    const int needed = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    if (needed < 0) throw format_error("Cannot format va_list with '" + std::string(format) + "'");
    // The length returned leaves out the terminating null, so 127 characters still fit, while 128
    // were cut and need the second run.
    if (needed < static_cast<int>(sizeof buffer)) return std::string(buffer);

    std::vector<char> large(static_cast<std::size_t>(needed) + 1, '\0');
    if (std::vsnprintf(large.data(), large.size(), format, second.get()) != needed) {
        throw std::runtime_error("Something went wrong with vsnprintf");
    }
    return std::string(large.data());
}

std::string vsprintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    try {
        std::string result = lumo::vsprintf(format, arguments);
        va_end(arguments);
        return result;
    } catch (...) {
        // A started va_list must be ended before the function is left, also when formatting
        // throws.
        va_end(arguments);
        throw;
    }
}

}  // namespace lumo
