// What the declaration of subscription<T> in lumo/subscription.hpp names before the machinery
// behind it is declared.
#pragma once

#include <functional>

#include "lumo/detail/subscription_values.hpp"
#include "lumo/fwd.hpp"

namespace lumo {

namespace __implementation {

template <class T, class Resolve, class Starter>
struct _subscription_data_t;

// Starts a subscription after letting go of `handle`, for the library's own wrappers: a
// blocking wait can then come only through the other handles, if any.
template <class T>
void _start_released(subscription<T>&& handle);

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
    using ResolveCallback = ResolveFunction<T>;
    using Resolve = ValueHandler<T>;
};

template <>
struct SubscriptionCallbacks<void> {
    using ResolveCallback = ResolveFunction<void>;
    using Resolve = std::function<void()>;
};

}  // namespace detail
}  // namespace lumo
