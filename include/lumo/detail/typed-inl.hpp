// The template bodies of lumo/typed.hpp, which includes it last; include that instead.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/detail/typed.hpp"

namespace lumo {

// Turns typed C++ callables into class methods that run on a type-erased instance pointer and json
// arguments, and links classes to their bases and objects to their class. Registration settles at
// compile time how the instance, the arguments and the result are handled, and stores one wrapper
// per method. A call passes through a dispatcher, which recovers the typed pointer and hands it to
// the class's lookup; the wrapper then casts it back. Each cast relies on the void pointer having
// been made from exactly the type it is cast to.
template <class T, class Enable>
std::string JsTypeName<T, Enable>::name() {
    // Nested types go back through JsTypeName, so a specialization for an element type also shows
    // inside its containers; std::optional<int> gives "number | null".
    return detail::defaultTypeName<T>();
}

// ---- Classes

template <class T>
template <class Callable>
JsTypedClass<T>& JsTypedClass<T>::method(const std::string& name, Callable callable,
                                         std::vector<std::string> parameterNames) {
    using Sig = detail::SignatureFor<Callable>;
    static_assert(Sig::known,
                  "lumo: a typed method has one fixed signature: not a generic lambda, not an "
                  "overload set");
    if constexpr (Sig::known) {
        using All = typename Sig::template ApplyParams<detail::Arguments>;
        using Result = typename Sig::ResultType;
        using Owner = detail::Bare<typename Sig::Class>;
        constexpr bool member = !std::is_void_v<Owner>;
        // Both int T::f(int) and int f(const T&, int) end up with Args = Arguments<int>: the
        // instance is never counted or converted as an argument.
        constexpr bool instanceFirst = member || detail::TakesInstanceFirst<All, T>::value;
        if constexpr (member) {
            static_assert(std::is_base_of_v<Owner, T>,
                          "lumo: a method is a member function of the class or of a base of it");
        } else {
            static_assert(instanceFirst,
                          "lumo: a method callable takes the instance, T& or const T&, first");
        }
        using Args = std::conditional_t<member, All, typename detail::WithoutFirst<All>::Type>;
        if constexpr (instanceFirst && detail::checkTypedSignature<Args, Result>()) {
            constexpr bool awaited = detail::SubscriptionOf<detail::Bare<Result>>::value;
            // With a sole const json& parameter and a json result, the arguments go through as
            // they are, with no array or count check.
            if constexpr (detail::takesWholeValue<Args, Result>) {
                auto call = [callable](void* instance, const json& args) mutable -> decltype(auto) {
                    return std::invoke(callable, *static_cast<T*>(instance), args);
                };
                // Both kinds of wrapper take the same parameters, so the explicit wrapper type
                // selects the addMethod overload.
                if constexpr (awaited) {
                    addMethod(name, SubscriptionMethod(std::move(call)));
                } else {
                    addMethod(name, Method(std::move(call)));
                }
            } else {
                // T is the leading value: the wrapper receives it after args but passes it to the
                // callable first. As args is const here, json parameters taken by value are
                // copied, not moved out.
                auto typed = detail::typedJsonCall<Args, Result, Callable, T>(
                    std::move(callable), std::move(parameterNames));
                auto call = [typed](void* instance, const json& args) mutable -> decltype(auto) {
                    return typed(args, *static_cast<T*>(instance));
                };
                if constexpr (awaited) {
                    addMethod(name, SubscriptionMethod(std::move(call)));
                } else {
                    addMethod(name, Method(std::move(call)));
                }
            }
        }
    }
    return *this;
}

template <class T>
template <class Base>
JsTypedClass<T>& JsTypedClass<T>::base(std::shared_ptr<JsTypedClass<Base>> baseClass) {
    static_assert(std::is_base_of_v<Base, T>, "lumo: a base class describes a base of T");
    // Both dispatchers take their own copy of baseClass, so they must be made before it is moved
    // from below.
    auto invoke = JsTypedClass<Base>::template invokerFor<T>(baseClass);
    auto subscribe = JsTypedClass<Base>::template subscriberFor<T>(baseClass);
    addBaseClass(std::move(invoke), std::move(subscribe), std::move(baseClass));
    return *this;
}

// Every class is handed pointers to its own type, whichever class was asked first.
template <class T>
template <class Derived>
typename JsTypedClass<T>::InvokeDispatcher JsTypedClass<T>::invokerFor(
    std::shared_ptr<JsTypedClass> jsClass) {
    return [jsClass](json& result, void* instance, const std::string& name, const json& args) {
        // The cast must name Derived first, so that the conversion to T* can adjust the address.
        // If T is a second base at offset 8, casting straight to T* would point 8 bytes too low.
        T* self = static_cast<Derived*>(instance);
        return jsClass->invokeIfExists(result, self, name, args);
    };
}

template <class T>
template <class Derived>
typename JsTypedClass<T>::SubscriptionDispatcher JsTypedClass<T>::subscriberFor(
    std::shared_ptr<JsTypedClass> jsClass) {
    return [jsClass](lumo::subscription<json>& result, void* instance, const std::string& name,
                     const json& args) {
        T* self = static_cast<Derived*>(instance);
        return jsClass->invokeIfExists(result, self, name, args);
    };
}

// ---- Objects

template <class T>
JsTypedObject<T>::JsTypedObject(std::shared_ptr<JsTypedClass<T>> typedClass,
                                std::shared_ptr<T> nativeInstance)
    : JsObject(JsTypedClass<T>::template invokerFor<T>(typedClass),
               JsTypedClass<T>::template subscriberFor<T>(typedClass), typedClass),
      native(std::move(nativeInstance)) {}

// The result shares ownership with native, so the instance lives as long as either pointer does.
template <class T>
std::shared_ptr<void> JsTypedObject<T>::getInstance() {
    // Its raw pointer is the T* that the class expects.
    return std::shared_ptr<void>(native, const_cast<std::remove_const_t<T>*>(native.get()));
}

template <class T>
const std::shared_ptr<T>& JsTypedObject<T>::getNative() const {
    return native;
}

}  // namespace lumo
