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

namespace __implementation {

_plain_exception::_plain_exception(const std::string& message) : text(message) {}

_plain_exception::~_plain_exception() = default;

const char* _plain_exception::what() const noexcept {
    return text.c_str();
}

}  // namespace __implementation

}  // namespace lumo
