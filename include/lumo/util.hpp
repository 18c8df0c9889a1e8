// String helpers, conversions, printf-style formatting, whole-file reading, substitution of
// variable references, and small tools: stopwatches, build registrations, stream printing.
//
// The helpers keep no state of their own and may be called from any thread; build
// registrations alone are made while components load, before threads start. For example:
//     std::string path = lumo::replaceWithEnv("${HOME}/" + lumo::toLower(name) + ".conf");
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "lumo/macros.hpp"

namespace lumo {

// ---- String helpers: byte-wise, case mapping by the C locale's tolower/toupper.

// The next field starts one character after the start of each delimiter found, so a
// delimiter longer than one character leaves its tail at the front of the next field.
// An empty delimiter throws std::out_of_range.
LUMO_API std::vector<std::string> split(const std::string& text, const std::string& delimiter);
LUMO_API std::vector<std::string> split(const std::string& text, char delimiter);
// Appends to `fields` without clearing it first.
LUMO_API void split(const std::string& text, const std::string& delimiter,
                    std::vector<std::string>& fields);

LUMO_API std::string& trim(std::string& text, const std::string& characters);

LUMO_API std::string toLower(const std::string& text);
LUMO_API char* toLower(char* text);
LUMO_API std::string toUpper(const std::string& text);
LUMO_API char* toUpper(char* text);

// Replaces in place and returns a copy. The scan resumes one character after the start of
// each replacement, so text produced by a replacement is searched again. Inputs whose scan
// would never end (an empty `from` with a non-empty `to`, or a `to` holding `from` past its
// first character while `text` holds `from`) throw std::invalid_argument, text unchanged.
LUMO_API std::string replaceAll(std::string& text, const std::string& from, const std::string& to);

LUMO_API bool startsWith(const std::string& text, const std::string& prefix);
LUMO_API bool endsWith(const std::string& text, const std::string& suffix);
// Compares only as many characters as `first` has.
LUMO_API bool equalIgnoreCase(const std::string& first, const std::string& second);
LUMO_API bool compareChar(char first, char second);

// ---- Conversions, formatting and files.

class LUMO_API format_error : public std::runtime_error {
public:
    explicit format_error(const std::string& message);
    explicit format_error(const char* message);
};

// "${NAME}": a dollar sign, braces, one or more word characters captured as group 1.
LUMO_API extern const std::string standardVariablePattern;

// UTF-8 <-> wide text: one wide character per code point where wchar_t has 32 bits, UTF-16
// with surrogate pairs where it has 16 (Windows). Invalid input throws
// std::range_error("bad conversion"), on both alike: a lone surrogate of the wide text, and a
// surrogate encoded in the UTF-8, alone or as half of a pair, included.
LUMO_API std::wstring toWString(const std::string& text);
LUMO_API std::string toString(const std::wstring& text);
// Decodes with the current C locale; text that is not valid there throws
// std::range_error("bad conversion").
LUMO_API std::wstring toWideChar(const std::string& text);

LUMO_API std::string vsprintf(const char* format, va_list arguments);
LUMO_API std::string vsprintf(const char* format, ...) LUMO_PRINTF_FORMAT(1, 2);

// A lone literal 0 or nullptr would convert to va_list, a pointer on common ABIs, and be read
// as an argument list; on Windows va_list is char*, which a lone string would bind to. A lone
// integer, null pointer or const char* is therefore sent to the variadic form. A lone char*
// still binds to the va_list form on Windows: pass it as const char*.
template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_null_pointer_v<T> ||
                                        std::is_same_v<T, const char*>,
                                    int> = 0>
std::string vsprintf(const char* format, T value) {
    return static_cast<std::string (*)(const char*, ...)>(&vsprintf)(format, value);
}

// The whole file, or the empty string when it cannot be read; only a regular file can be read.
// On Windows `path` is UTF-8.
LUMO_API std::string stringFromFile(const std::string& path);

// Replaces each match of `pattern` by the value of the environment variable named by its
// group 1 (empty when unset), searching again from the start after every replacement, so
// values may refer to further variables; on Windows names and values are UTF-8. A substitution
// that would never end throws std::invalid_argument.
// Any other pattern goes to std::regex, which recurses once per character matched and can
// overflow the stack on long text (about 10^5 characters): text from outside the process goes
// through the standard pattern only.
LUMO_API std::string replaceWithEnv(const std::string& text,
                                    const std::string& pattern = standardVariablePattern);
LUMO_API std::string replaceWithEnv(const std::string& text,
                                    std::function<std::string(const char*)> lookup,
                                    const std::string& pattern = standardVariablePattern);

// ---- Small tools.

// Measures wall-clock time from construction or reset, to the microsecond. The system clock
// is not monotonic: a change of the system time shows in the reading, which may go negative.
class LUMO_API StopWatch {
public:
    StopWatch();
    // A null id is taken as empty.
    explicit StopWatch(const char* id);
    explicit StopWatch(const std::string& id);
    StopWatch(const StopWatch& other);
    StopWatch(StopWatch&& other) noexcept;
    StopWatch& operator=(const StopWatch& other);
    StopWatch& operator=(StopWatch&& other) noexcept;
    ~StopWatch();

    // Up to the first NUL character.
    std::string getId() const;
    double getSeconds() const;
    void reset();

private:
    std::int64_t startTicks;
    std::string id;
};

// A component's build date and time, registered at load by a static object that lives as long
// as the process:
//     static lumo::BuildRegistration registration(__DATE__, __TIME__);
// The texts are not copied. Registrations are never removed and the list has no lock: make
// them while components load, before threads start.
class LUMO_API BuildRegistration {
public:
    BuildRegistration(const char* date, const char* time);
    // Copies all three fields; the list itself is not changed.
    BuildRegistration(const BuildRegistration&) = default;
    BuildRegistration& operator=(const BuildRegistration&) = default;
    BuildRegistration& operator=(BuildRegistration&&) = default;

    // "<date> <time>" of the registration made last, or "unavailable"; the flag has no effect.
    static std::string latestBuildTime(bool);

private:
    // The registration made before this one; the list is kept whole though only its head is
    // read for now.
    [[maybe_unused]] BuildRegistration* next;
    const char* date;
    const char* time;
};

}  // namespace lumo

// Writes the readable (demangled) name of the type.
LUMO_API std::ostream& operator<<(std::ostream& stream, const std::type_info& type);
// Let a function stand in a << chain like a manipulator; an empty one throws
// std::bad_function_call. A lambda converts by itself when it captures something and returns
// nothing; one that returns std::ostream& fits both forms, and one that captures nothing also
// converts to bool: wrap those in the std::function wanted.
LUMO_API std::ostream& operator<<(std::ostream& stream,
                                  std::function<std::ostream&(std::ostream&)> manipulator);
LUMO_API std::ostream& operator<<(std::ostream& stream, std::function<void(std::ostream&)> writer);
