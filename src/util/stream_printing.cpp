/*
 * Lets type names and stream callables be written with <<; a name that cannot be demangled is
 * printed as type.name() gives it.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "lumo/util.hpp"

std::ostream& operator<<(std::ostream& stream, const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so free must release it.
    const std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return stream << (status == 0 && readable ? readable.get() : type.name());
}

std::ostream& operator<<(std::ostream& stream,
                         std::function<std::ostream&(std::ostream&)> manipulator) {
    // The chain goes on with whichever stream the manipulator returns.
    return manipulator(stream);
}

std::ostream& operator<<(std::ostream& stream, std::function<void(std::ostream&)> writer) {
    writer(stream);
    return stream;
}
