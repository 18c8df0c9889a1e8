// How a value travels through a subscription: the resolve callback that a starter reports with,
// and the value handlers, which either read the one value in place or get a value of their own.
// Part of lumo/subscription.hpp; include that instead.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace lumo::detail {

// The one parameter of a callable whose call operator is not a template, else void.
template <class Member>
struct MemberParameter {
    using type = void;
};
#define LUMO_MEMBER_PARAMETER(qualifiers)                     \
    template <class R, class C, class A>                      \
    struct MemberParameter<R (C::*)(A) qualifiers> {          \
        using type = A;                                       \
    };                                                        \
    template <class R, class C, class A>                      \
    struct MemberParameter<R (C::*)(A) qualifiers noexcept> { \
        using type = A;                                       \
    };
LUMO_MEMBER_PARAMETER()
LUMO_MEMBER_PARAMETER(const)
LUMO_MEMBER_PARAMETER(&)
LUMO_MEMBER_PARAMETER(const&)
#undef LUMO_MEMBER_PARAMETER

template <class F, class = void>
struct SoleParameter {
    using type = void;
};
template <class F>
struct SoleParameter<F, std::void_t<decltype(&F::operator())>>
    : MemberParameter<decltype(&F::operator())> {};
template <class R, class A>
struct SoleParameter<R (*)(A), void> {
    using type = A;
};
template <class R, class A>
struct SoleParameter<R (*)(A) noexcept, void> {
    using type = A;
};

// Reads the value in place: nothing it does can change the one value the others see.
template <class F, class T>
inline constexpr bool readsInPlace = std::is_same_v<typename SoleParameter<F>::type, const T&>;

// Reports a subscription's value. An rvalue is handed on without a copy; an lvalue is copied
// only for the handlers that keep a value of their own.
template <class T>
class ResolveFunction {
public:
    // `owned`: the receiver may take `value`.
    using Report = void (*)(void* target, T& value, bool owned);

    ResolveFunction() noexcept = default;
    ResolveFunction(std::nullptr_t) noexcept {}
    ResolveFunction(std::shared_ptr<void> owner, Report call) noexcept
        : target(std::move(owner)), report(call) {}
    // Any other callable of the value, for code that made its own.
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, ResolveFunction> &&
                                            !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                                            std::is_invocable_v<std::decay_t<F>&, const T&>,
                                        int> = 0>
    ResolveFunction(F&& callable)
        : target(std::make_shared<std::decay_t<F>>(std::forward<F>(callable))),
          report(&callStored<std::decay_t<F>>) {}

    void operator()(const T& value) const {
        check();
        report(target.get(), const_cast<T&>(value), false);
    }
    void operator()(T&& value) const {
        check();
        report(target.get(), value, true);
    }
    explicit operator bool() const noexcept { return report != nullptr; }

private:
    void check() const {
        if (!report) throw std::bad_function_call();
    }

    template <class F>
    static void callStored(void* stored, T& value, bool owned) {
        F& callable = *static_cast<F*>(stored);
        if constexpr (std::is_invocable_v<F&, T&&>) {
            if (owned) {
                callable(std::move(value));
                return;
            }
        }
        callable(std::as_const(value));
    }

    std::shared_ptr<void> target;
    Report report = nullptr;
};

template <>
class ResolveFunction<void> {
public:
    using Report = void (*)(void* target);

    ResolveFunction() noexcept = default;
    ResolveFunction(std::nullptr_t) noexcept {}
    ResolveFunction(std::shared_ptr<void> owner, Report call) noexcept
        : target(std::move(owner)), report(call) {}
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, ResolveFunction> &&
                                            !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                                            std::is_invocable_v<std::decay_t<F>&>,
                                        int> = 0>
    ResolveFunction(F&& callable)
        : target(std::make_shared<std::decay_t<F>>(std::forward<F>(callable))),
          report([](void* stored) { (*static_cast<std::decay_t<F>*>(stored))(); }) {}

    void operator()() const {
        if (!report) throw std::bad_function_call();
        report(target.get());
    }
    explicit operator bool() const noexcept { return report != nullptr; }

private:
    std::shared_ptr<void> target;
    Report report = nullptr;
};

// How a value handler uses the value.
enum class ValueUse : unsigned char {
    reads,  // a const reference to the one value
    keeps   // a value of its own: a copy, or the value itself if no handler after it sees it
};

// A value handler. One taking `const T&` reads in place; any other keeps a value of its own.
template <class T>
class ValueHandler {
public:
    ValueHandler() noexcept = default;
    ValueHandler(std::nullptr_t) noexcept {}
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, ValueHandler> &&
                                            !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                                            std::is_invocable_v<std::decay_t<F>&, T&&>,
                                        int> = 0>
    ValueHandler(F&& handler)
        : call(std::forward<F>(handler)),
          valueUse(readsInPlace<std::decay_t<F>, T> ? ValueUse::reads : ValueUse::keeps) {}

    ValueUse use() const noexcept { return valueUse; }
    explicit operator bool() const noexcept { return bool(call); }

    void operator()(T value) const { call(std::move(value)); }
    // `give`: this handler may take `value` itself.
    void deliver(T& value, bool give) const {
        if (valueUse == ValueUse::reads || give) {
            // A reader binds it to a const reference: nothing is moved.
            call(std::move(value));
        } else {
            call(T(value));
        }
    }

private:
    std::function<void(T&&)> call;
    ValueUse valueUse = ValueUse::keeps;
};

}  // namespace lumo::detail
