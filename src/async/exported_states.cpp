// The states of a subscription are inline constants of an exported class. A module that binds
// a reference to one imports it from a DLL, so the DLL must hold all three.
#include <cstdint>

#include "lumo/subscription.hpp"

namespace lumo::__implementation {

namespace {

[[maybe_unused]] __attribute__((used)) const std::int32_t* const states[] = {
    &_subscription_data::notStarted, &_subscription_data::pending, &_subscription_data::settled};

}  // namespace

}  // namespace lumo::__implementation
