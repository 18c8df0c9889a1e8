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

}  // namespace lumo
