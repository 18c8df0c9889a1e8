/*
 * The cancel and timeout exceptions answer what() with fixed literals, while PlainException points
 * into its own `text`, so that pointer must not be used after the exception is gone.
 */
#include "lumo/subscription.hpp"

namespace lumo {

cancel_exception::~cancel_exception() = default;

const char* cancel_exception::what() const noexcept {
    return "execution cancelled";
}

timeout_exception::~timeout_exception() = default;

const char* timeout_exception::what() const noexcept {
    return "timeout expired";
}

namespace detail {

PlainException::PlainException(const std::string& message) : text(message) {}

PlainException::~PlainException() = default;

const char* PlainException::what() const noexcept {
    return text.c_str();
}

}  // namespace detail

}  // namespace lumo
