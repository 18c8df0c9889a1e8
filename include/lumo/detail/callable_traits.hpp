// Sorting callables by what they return, for the places that store a callable of one JSON
// argument as one of the bridge's two function types: the function containers, the modules
// and the calling contexts; and reading a callable's signature, for the typed registrations.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "lumo/fwd.hpp"

namespace lumo::detail {

// Asked of the callable as it will be called once stored: an lvalue of its decayed type.
template <class Callable, class... Args>
inline constexpr bool isInvocable = std::is_invocable_v<std::decay_t<Callable>&, Args...>;

template <class Callable, class... Args>
using CallResult = std::decay_t<std::invoke_result_t<std::decay_t<Callable>&, Args...>>;

// A result that settles later rather than a value at once.
template <class Result>
inline constexpr bool isSubscription = std::is_same_v<std::decay_t<Result>, subscription<json>>;

// The two types that a callable of one JSON argument is stored as.
using JsonFunction = std::function<json(const json&)>;
using JsonSubscriptionFunction = std::function<subscription<json>(const json&)>;

// Either stored type itself; each has an overload of its own wherever callables are taken.
template <class Callable>
inline constexpr bool isJsonFunctionType =
    std::is_same_v<std::decay_t<Callable>, JsonFunction> ||
    std::is_same_v<std::decay_t<Callable>, JsonSubscriptionFunction>;

// Constrains the overload that takes every other callable of one JSON argument. A subscription
// converts from json, so both stored types would accept a plain lambda: that overload decides
// by the result instead.
template <class Callable>
using IfOtherJsonCallable =
    std::enable_if_t<isInvocable<Callable, const json&> && !isJsonFunctionType<Callable>, int>;

// The stored type that fits what `Callable` returns.
template <class Callable>
using JsonFunctionFor = std::conditional_t<isSubscription<CallResult<Callable, const json&>>,
                                           JsonSubscriptionFunction, JsonFunction>;

template <class Callable>
JsonFunctionFor<Callable> toJsonFunction(Callable&& callable) {
    static_assert(isSubscription<CallResult<Callable, const json&>> ||
                      std::is_invocable_r_v<json, std::decay_t<Callable>&, const json&>,
                  "a bridge function returns json or a subscription of json");
    return JsonFunctionFor<Callable>(std::forward<Callable>(callable));
}

// ---- Signatures, for the typed registrations of lumo/typed.hpp

// The result and parameters of a callable with one fixed signature; `known` is false for a
// generic lambda, an overload set or anything else whose parameters cannot be read off.
template <class Result, class... Params>
struct SignatureOf {
    static constexpr bool known = true;
    using ResultType = Result;
    // The class of a member function, void for everything else.
    using Class = void;
    template <template <class...> class Target>
    using ApplyParams = Target<Params...>;
};

template <class Callable, class = void>
struct Signature {
    static constexpr bool known = false;
};

template <class Result, class... Params>
struct Signature<Result (*)(Params...)> : SignatureOf<Result, Params...> {};
template <class Result, class... Params>
struct Signature<Result (*)(Params...) noexcept> : SignatureOf<Result, Params...> {};

// Member functions; `Class` is what they are called on.
template <class Owner, class Result, class... Params>
struct MemberSignatureOf : SignatureOf<Result, Params...> {
    using Class = Owner;
};
template <class Owner, class Result, class... Params>
struct Signature<Result (Owner::*)(Params...)> : MemberSignatureOf<Owner, Result, Params...> {};
template <class Owner, class Result, class... Params>
struct Signature<Result (Owner::*)(Params...) const>
    : MemberSignatureOf<const Owner, Result, Params...> {};
template <class Owner, class Result, class... Params>
struct Signature<Result (Owner::*)(Params...) noexcept>
    : MemberSignatureOf<Owner, Result, Params...> {};
template <class Owner, class Result, class... Params>
struct Signature<Result (Owner::*)(Params...) const noexcept>
    : MemberSignatureOf<const Owner, Result, Params...> {};

// Function objects (lambdas, std::function): the signature of their one call operator.
template <class Callable>
struct CallOperatorSignature : Signature<decltype(&Callable::operator())> {
    using Class = void;
};
template <class Callable>
struct Signature<Callable, std::void_t<decltype(&Callable::operator())>>
    : CallOperatorSignature<Callable> {};

template <class Callable>
using SignatureFor = Signature<std::decay_t<Callable>>;

// Declared here so that JsModule can name it; lumo/typed.hpp defines it.
struct TypedRegistration;

}  // namespace lumo::detail
