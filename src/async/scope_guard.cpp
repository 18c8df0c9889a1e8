#include <utility>

#include "lumo/subscription.hpp"

namespace lumo {

scope_guard::scope_guard(std::function<void()> cleanUp) : action(std::move(cleanUp)) {}

scope_guard::scope_guard(const scope_guard& other) = default;

scope_guard& scope_guard::operator=(const scope_guard& other) = default;

scope_guard::~scope_guard() {
    if (!action) return;
    std::function<void()> once = std::move(action);
    action = nullptr;
    try {
        once();
    } catch (...) {
        // Clean-up runs while the scope is left, maybe during unwinding: nothing may escape.
    }
}

void scope_guard::dismiss() {
    action = nullptr;
}

}  // namespace lumo
