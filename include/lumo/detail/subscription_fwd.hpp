// What the declaration of subscription<T> in lumo/subscription.hpp names before the machinery
// behind it is declared.
#pragma once

#include <functional>

#include "lumo/fwd.hpp"

namespace lumo {

namespace __implementation {

template <class T, class Resolve, class Starter>
struct _subscription_data_t;

}  // namespace __implementation

namespace detail {

// Blocks deduction from the argument it stands for, so that the class's own T fixes the type.
template <class T>
struct TypeIdentity {
    using type = T;
};
template <class T>
using NonDeduced = typename TypeIdentity<T>::type;

// The callback types of a subscription of T: what the starter reports the value with, and what
// a value handler receives.
template <class T>
struct SubscriptionCallbacks {
    using ResolveCallback = std::function<void(const T&)>;
    using Resolve = std::function<void(T)>;
};

template <>
struct SubscriptionCallbacks<void> {
    using ResolveCallback = std::function<void()>;
    using Resolve = std::function<void()>;
};

}  // namespace detail
}  // namespace lumo
