// The machinery of lumo/typed.hpp, which includes it; include that instead. Reading arguments
// from the positional array, turning results into json or subscriptions of json, the
// JavaScript-facing type names and the type information kept with the typed functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumo/bridge.hpp"
#include "lumo/context.hpp"
#include "lumo/detail/callable_traits.hpp"
#include "lumo/detail/typed_numbers.hpp"
#include "lumo/detail/typed_traits.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

template <class T, class>
struct JsTypeName;

namespace detail {

using ParameterNames = std::vector<std::string>;

// Whether the JSON library reads a T; get<T>() takes part in overload resolution only then.
template <class T, class = void>
struct ReadsFromJson : std::false_type {};
template <class T>
struct ReadsFromJson<T, std::void_t<decltype(std::declval<const json&>().template get<T>())>>
    : std::true_type {};

template <class T>
constexpr bool parameterConverts() {
    if constexpr (OptionalOf<Bare<T>>::value) {
        return ReadsFromJson<typename OptionalOf<Bare<T>>::Value>::value;
    } else {
        return ReadsFromJson<Bare<T>>::value;
    }
}

// A converted argument is handed over as a value; only an lvalue reference that could change
// the caller's value has nothing to refer to.
template <class T>
inline constexpr bool parameterPassable =
    !std::is_lvalue_reference_v<T> || std::is_const_v<std::remove_reference_t<T>>;

// The JSON library of this line has no conversion of its own for std::optional.
template <class T>
constexpr bool valueConverts() {
    if constexpr (OptionalOf<Bare<T>>::value) {
        return std::is_constructible_v<json, typename OptionalOf<Bare<T>>::Value>;
    } else {
        return std::is_constructible_v<json, Bare<T>>;
    }
}

template <class T>
json toJsonValue(T&& value) {
    if constexpr (OptionalOf<Bare<T>>::value) {
        return value ? json(*std::forward<T>(value)) : json();
    } else {
        return json(std::forward<T>(value));
    }
}

template <class T>
constexpr bool resultConverts() {
    using Result = Bare<T>;
    if constexpr (std::is_void_v<Result>) {
        return true;
    } else if constexpr (SubscriptionOf<Result>::value) {
        using Value = typename SubscriptionOf<Result>::Value;
        return std::is_void_v<Value> || valueConverts<Value>();
    } else {
        return valueConverts<Result>();
    }
}

// ---- Type names

template <class T>
std::string typeName() {
    return JsTypeName<Bare<T>, void>::name();
}

template <class T>
struct TupleTypeNames;
template <class... Elements>
struct TupleTypeNames<std::tuple<Elements...>> {
    static std::string get() {
        std::string text;
        ((text += (text.empty() ? "" : ", ") + typeName<Elements>()), ...);
        return "[" + text + "]";
    }
};
template <class First, class Second>
struct TupleTypeNames<std::pair<First, Second>> : TupleTypeNames<std::tuple<First, Second>> {};

inline std::string arrayOf(const std::string& element) {
    // A union needs parentheses before "[]".
    return element.find(" | ") == std::string::npos ? element + "[]" : "(" + element + ")[]";
}

template <class T>
std::string defaultTypeName() {
    if constexpr (std::is_void_v<T>) {
        return "void";
    } else if constexpr (std::is_same_v<T, json>) {
        return "any";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return "null";
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
        return "string";
    } else if constexpr (std::is_same_v<T, JsonFunction> ||
                         std::is_same_v<T, JsonSubscriptionFunction>) {
        return "Function";
    } else if constexpr (OptionalOf<T>::value) {
        return typeName<typename OptionalOf<T>::Value>() + " | null";
    } else if constexpr (SubscriptionOf<T>::value) {
        return typeName<typename SubscriptionOf<T>::Value>();
    } else if constexpr (IsTuple<T>::value) {
        return TupleTypeNames<T>::get();
    } else if constexpr (IsStringKeyedMap<T>::value) {
        return "Record<string, " + typeName<typename T::mapped_type>() + ">";
    } else if constexpr (IsRange<T>::value) {
        return arrayOf(typeName<typename T::value_type>());
    } else {
        return "object";
    }
}

// ---- Arguments

[[noreturn]] inline void throwArgumentError(std::size_t position, const ParameterNames& names,
                                            const char* reason) {
    std::string text = "argument " + std::to_string(position);
    if (position <= names.size() && !names[position - 1].empty()) {
        text += " (" + names[position - 1] + ")";
    }
    throw JsException(text + ": " + reason);
}

// The counterpart of check_function_args_size, in its exception and the shape of its text. Out
// of line, so that a call that passes keeps a small frame.
[[noreturn, gnu::noinline]] inline void throwTooMany(std::size_t supplied, std::size_t expected) {
    throw json::out_of_range::create(5101,
                                     "too many arguments in function call, expected " +
                                         std::to_string(expected) + ", supplied " +
                                         std::to_string(supplied),
                                     nullptr);
}

inline void checkNotTooMany(std::size_t supplied, std::size_t expected) {
    if (supplied > expected) throwTooMany(supplied, expected);
}

// A const json& parameter refers to its element instead of a copy.
template <class Parameter>
inline constexpr bool refersToElement = std::is_same_v<Parameter, const json&>;

template <class Parameter>
using ArgumentStorage =
    std::conditional_t<refersToElement<Parameter>, const json*, Bare<Parameter>>;

// A json parameter by value, which takes its element when the caller owns the arguments.
template <class Parameter>
inline constexpr bool takesElement = std::is_same_v<Parameter, json>;

// `Elements` is the const array of the arguments, or a writable one when the entry point owns
// them and lets them go.
template <class Parameter, class Elements>
ArgumentStorage<Parameter> readArgument(Elements& elements, std::size_t index,
                                        std::size_t& reading) {
    using Value = Bare<Parameter>;
    reading = index;
    if constexpr (refersToElement<Parameter>) {
        return &elements[index];
    } else if constexpr (takesElement<Parameter> && !std::is_const_v<Elements>) {
        return std::move(elements[index]);
    } else if constexpr (OptionalOf<Value>::value) {
        if (index >= elements.size() || elements[index].is_null()) return Value();
        return Value(readValue<typename OptionalOf<Value>::Value>(elements[index]));
    } else {
        return readValue<Value>(elements[index]);
    }
}

// `Array` is const json, or json when the entry point owns the arguments; an array whose
// required elements are there (checked before), so that the elements are reached once. One
// handler for all the arguments keeps it off the path of a call that succeeds; inline in the
// call, which would otherwise pay a frame of its own for it.
template <class... Parameters, class Array, std::size_t... Index>
[[gnu::always_inline]] inline std::tuple<ArgumentStorage<Parameters>...> readArguments(
    Array& args, const ParameterNames& names, std::index_sequence<Index...>) {
    using Elements = std::conditional_t<std::is_const_v<Array>, const json::array_t, json::array_t>;
    [[maybe_unused]] Elements& elements = args.template get_ref<Elements&>();
    [[maybe_unused]] std::size_t reading = 0;
    try {
        return std::tuple<ArgumentStorage<Parameters>...>{
            readArgument<Parameters>(elements, Index, reading)...};
    } catch (const std::exception& error) {
        throwArgumentError(reading + 1, names, error.what());
    } catch (...) {
        throwArgumentError(reading + 1, names, "unknown run-time error");
    }
}

template <class Parameter, class Stored>
decltype(auto) passArgument(Stored& stored) {
    if constexpr (refersToElement<Parameter>) {
        return *stored;
    } else {
        return std::move(stored);
    }
}

inline std::string parameterName(std::size_t index, const ParameterNames& names) {
    if (index < names.size() && !names[index].empty()) return names[index];
    return "arg" + std::to_string(index + 1);
}

// The parameters of a typed callable, after the object a method is called on.
template <class... Parameters>
struct Arguments {
    static constexpr std::size_t count = sizeof...(Parameters);

    // Trailing optionals may be left out.
    static constexpr std::size_t required() {
        constexpr bool optional[] = {OptionalOf<Bare<Parameters>>::value..., false};
        std::size_t needed = 0;
        for (std::size_t index = 0; index < count; ++index) {
            if (!optional[index]) needed = index + 1;
        }
        return needed;
    }

    static constexpr bool passable = (parameterPassable<Parameters> && ...);
    static constexpr bool takesAnElement = (takesElement<Parameters> || ...);
    static constexpr bool convert = (parameterConverts<Parameters>() && ...);

    static void check(const json& args) {
        JSON::__implementation::check_arg_is_array(args);
        const std::size_t supplied = args.size();
        JSON::__implementation::check_function_args_size(supplied, required());
        checkNotTooMany(supplied, count);
    }

    // Every argument is converted, from the first on, before the call.
    template <class Callable, class Array, class... Leading>
    static decltype(auto) call(Callable& callable, Array& args, const ParameterNames& names,
                               Leading&... leading) {
        return callWith(callable, args, names, std::index_sequence_for<Parameters...>{},
                        leading...);
    }

    static json describe(const ParameterNames& names) {
        return describeWith(names, std::index_sequence_for<Parameters...>{});
    }

private:
    template <class Callable, class Array, std::size_t... Index, class... Leading>
    static decltype(auto) callWith(Callable& callable, Array& args, const ParameterNames& names,
                                   std::index_sequence<Index...>, Leading&... leading) {
        [[maybe_unused]] auto values =
            readArguments<Parameters...>(args, names, std::index_sequence<Index...>{});
        return std::invoke(callable, leading...,
                           passArgument<Parameters>(std::get<Index>(values))...);
    }

    template <std::size_t... Index>
    static json describeWith(const ParameterNames& names, std::index_sequence<Index...>) {
        json list = json::array();
        (list.push_back(describeOne<Parameters>(Index, names)), ...);
        return list;
    }

    // Only a trailing optional may be left out; one before a required parameter must be given,
    // and may be null.
    template <class Parameter>
    static json describeOne(std::size_t index, const ParameterNames& names) {
        using Value = Bare<Parameter>;
        json entry = json::object();
        entry["name"] = parameterName(index, names);
        if constexpr (OptionalOf<Value>::value) {
            const bool leftOut = index >= required();
            entry["type"] =
                leftOut ? typeName<typename OptionalOf<Value>::Value>() : typeName<Value>();
            entry["optional"] = leftOut;
        } else {
            entry["type"] = typeName<Value>();
            entry["optional"] = false;
        }
        return entry;
    }
};

// The parameters of a callable used as a method, after the instance it takes first.
template <class List>
struct WithoutFirst {
    using Type = List;
};
template <class First, class... Rest>
struct WithoutFirst<Arguments<First, Rest...>> {
    using Type = Arguments<Rest...>;
};

template <class List, class T>
struct TakesInstanceFirst : std::false_type {};
template <class First, class... Rest, class T>
struct TakesInstanceFirst<Arguments<First, Rest...>, T>
    : std::bool_constant<std::is_lvalue_reference_v<First> && std::is_same_v<Bare<First>, T>> {};

// Raises each misuse with a message of its own; true when the body may be instantiated.
template <class Args, class Result>
constexpr bool checkTypedSignature() {
    static_assert(Args::passable,
                  "lumo: a typed parameter is a value or a const reference, never a non-const "
                  "lvalue reference");
    static_assert(Args::convert,
                  "lumo: a typed parameter must convert from json: a JSON type, a container of "
                  "them, a type with from_json, or std::optional of one of these");
    static_assert(resultConverts<Result>(),
                  "lumo: a typed result is void, converts to json, or is a subscription of such "
                  "a type");
    return Args::passable && Args::convert && resultConverts<Result>();
}

// A callable that takes the argument value whole, as the raw registrations do.
template <class Args, class Result>
inline constexpr bool takesWholeValue = std::is_same_v<Args, Arguments<const json&>> &&
                                        (std::is_same_v<Bare<Result>, json> ||
                                         std::is_same_v<Bare<Result>, subscription<json>>);

// ---- Results

template <class Invoke>
json resultToJson(Invoke&& invoke) {
    using Result = decltype(invoke());
    if constexpr (std::is_void_v<Result>) {
        invoke();
        return json();
    } else {
        return toJsonValue(invoke());
    }
}

// A typed subscription that has not started, with no handler, timeout or other holder: nothing
// can tell its state from one of json, so its starter moves into that one.
template <class T>
bool starterCanMove(const subscription<T>& inner) {
    if (!inner.data || inner.data.use_count() != 1) return false;
    auto& state = *inner.data;
    __implementation::_lifecycle_lock lock(state.latch);
    return state.state == __implementation::_subscription_data::notStarted &&
           state.resolveHandlers.empty() && !state.exceptionHandlers && !state.extras;
}

// The typed value converted for `resolve`; a conversion that fails rejects instead.
template <class T>
void resolveConverted(const subscription<json>::ResolveCallback& resolve,
                      const subscription<json>::Reject& reject, T value) {
    json converted;
    try {
        converted = toJsonValue(std::move(value));
    } catch (std::exception& error) {
        reject(error);
        return;
    }
    resolve(std::move(converted));
}

// The typed subscription's resolve, made of the json one's.
template <class T>
auto convertingResolve(subscription<json>::ResolveCallback resolve,
                       subscription<json>::Reject reject) {
    if constexpr (std::is_void_v<T>) {
        return typename subscription<T>::ResolveCallback(
            [resolve = std::move(resolve)] { resolve(json()); });
    } else {
        return typename subscription<T>::ResolveCallback(
            [resolve = std::move(resolve), reject = std::move(reject)](T value) {
                resolveConverted<T>(resolve, reject, std::move(value));
            });
    }
}

template <class T>
subscription<json> toJsonSubscription(subscription<T> inner) {
    using Outer = subscription<json>;
    if constexpr (std::is_same_v<T, json>) {
        return inner;
    } else if (starterCanMove(inner)) {
        // One state: the json one runs the typed starter with a converting resolve.
        typename subscription<T>::Starter starter = std::move(inner.data->starter);
        const bool async = inner.data->asyncStart;
        inner = subscription<T>();
        return Outer(Outer::Starter([starter = std::move(starter)](
                                        Outer::ResolveCallback resolve,
                                        Outer::Reject reject) mutable -> std::function<void()> {
                         auto typedResolve = convertingResolve<T>(std::move(resolve), reject);
                         return starter(std::move(typedResolve), std::move(reject));
                     }),
                     async);
    } else {
        // Already started or observed: a second state follows it.
        return Outer(Outer::Starter([inner](Outer::ResolveCallback resolve,
                                            Outer::Reject reject) mutable -> std::function<void()> {
            if constexpr (std::is_void_v<T>) {
                inner.then([resolve] { resolve(json()); });
            } else {
                inner.then([resolve, reject](T value) {
                    resolveConverted<T>(resolve, reject, std::move(value));
                });
            }
            inner.error(reject);
            inner.start();
            return [inner]() mutable { inner.cancel(false); };
        }));
    }
}

// The bridge function of a callable with parameters Args and result Result; the leading values
// (the instance of a method) come first in each call.
template <class Args, class Result, class Callable, class... Leading>
auto typedJsonCall(Callable callable, ParameterNames names) {
    return [callable = std::move(callable), names = std::move(names)](
               auto& args, Leading&... leading) mutable -> decltype(auto) {
        Args::check(args);
        if constexpr (SubscriptionOf<Bare<Result>>::value) {
            return toJsonSubscription(Args::call(callable, args, names, leading...));
        } else {
            return resultToJson(
                [&]() -> decltype(auto) { return Args::call(callable, args, names, leading...); });
        }
    };
}

// ---- Member functions bound to an object

template <class Object, class Method>
struct BoundMethod {
    std::shared_ptr<Object> object;
    Method method;

    template <class... Values>
    decltype(auto) operator()(Values&&... values) {
        return std::invoke(method, *object, std::forward<Values>(values)...);
    }
};

template <class Object, class Method>
struct Signature<BoundMethod<Object, Method>> : Signature<Method> {
    using Class = void;
};

// ---- Functions known at compile time

template <auto function>
struct FixedFunction {
    template <class... Values>
    decltype(auto) operator()(Values&&... values) const {
        return std::invoke(function, std::forward<Values>(values)...);
    }
};

template <auto function>
struct Signature<FixedFunction<function>> : Signature<decltype(function)> {};

// ---- Type information

struct TypedEntry {
    json information;  // {"params", "result", "awaited"}
    std::string signature;
};

template <class Args, class Result>
TypedEntry describeTyped(const std::string& name, const ParameterNames& names) {
    TypedEntry entry;
    using Value = Bare<Result>;
    const bool awaited = SubscriptionOf<Value>::value;
    const std::string result = typeName<Value>();
    std::string parameters;
    if constexpr (takesWholeValue<Args, Result>) {
        entry.information["params"] = nullptr;
        parameters = "any " + parameterName(0, names.empty() ? ParameterNames{"args"} : names);
    } else {
        entry.information["params"] = Args::describe(names);
        for (const json& parameter : entry.information["params"]) {
            std::string text =
                parameter["type"].get<std::string>() + " " + parameter["name"].get<std::string>();
            if (!parameters.empty()) parameters += ", ";
            parameters += parameter["optional"].get<bool>() ? "[" + text + "]" : text;
        }
    }
    entry.information["result"] = result;
    entry.information["awaited"] = awaited;
    entry.signature = result + " " + name + "(" + parameters + ")";
    return entry;
}

// ---- Registration on a module

struct TypedRegistration {
    template <auto function>
    using Fixed = FixedFunction<function>;

    template <class Callable>
    static std::shared_ptr<JsModule> add(JsModule& module, const std::string& name,
                                         Callable&& function, const ParameterNames& names,
                                         const std::string& description) {
        using Sig = SignatureFor<Callable>;
        static_assert(Sig::known,
                      "lumo: a typed function has one fixed signature: not a generic lambda, "
                      "not an overload set");
        if constexpr (Sig::known) {
            static_assert(std::is_void_v<typename Sig::Class>,
                          "lumo: a member function needs its object: "
                          "addTypedFunction(name, object, &Class::method)");
            using Args = typename Sig::template ApplyParams<Arguments>;
            using Result = typename Sig::ResultType;
            if constexpr (std::is_void_v<typename Sig::Class> &&
                          checkTypedSignature<Args, Result>()) {
                const std::size_t named = takesWholeValue<Args, Result> ? 1 : Args::count;
                if (names.size() > named) {
                    throw std::invalid_argument(
                        "addTypedFunction: " + std::to_string(names.size()) + " names for " +
                        std::to_string(named) + " parameters of " + name);
                }
                TypedEntry entry = describeTyped<Args, Result>(name, names);
                std::shared_ptr<JsModule> self;
                if constexpr (takesWholeValue<Args, Result>) {
                    self = module.addJsonWrappedFunction(
                        name, toJsonFunction(std::forward<Callable>(function)));
                } else {
                    auto call = typedJsonCall<Args, Result>(
                        std::decay_t<Callable>(std::forward<Callable>(function)), names);
                    constexpr bool awaited = SubscriptionOf<Bare<Result>>::value;
                    if constexpr (!awaited && Args::takesAnElement) {
                        // The text entry points then move the elements into the parameters.
                        self = module.addJsonWrappedFunction(
                            name, JsonFunction(TakingFunction(
                                      [call = std::move(call)](json&& args) mutable -> json {
                                          return call(args);
                                      })));
                    } else {
                        using Stored =
                            std::conditional_t<awaited, JsonSubscriptionFunction, JsonFunction>;
                        self = module.addJsonWrappedFunction(name, Stored(std::move(call)));
                    }
                }
                record(module, name, std::move(entry.information));
                if (!names.empty() || !description.empty()) {
                    self = module.addFunctionDocumentation(name, entry.signature, description);
                }
                return self;
            }
        }
        return nullptr;
    }

    // Kept with the module's functions, so that it goes wherever they go. A subscription
    // function behind a synchronous one of its name is never called.
    static void record(JsFunctionContainer& container, const std::string& name, json information) {
        if (information.at("awaited").get<bool>() && container.functions.count(name) != 0) return;
        container.typeRecords[name] = std::move(information);
    }

    static const std::unordered_map<std::string, json>& records(
        const JsFunctionContainer& container) {
        return container.typeRecords;
    }

    template <class Object, class Method>
    static BoundMethod<Object, Method> bind(std::shared_ptr<Object> object, Method method) {
        static_assert(std::is_member_function_pointer_v<Method>,
                      "lumo: addTypedFunction(name, object, &Class::method) takes a member "
                      "function");
        if constexpr (std::is_member_function_pointer_v<Method>) {
            static_assert(std::is_base_of_v<Bare<typename Signature<Method>::Class>, Object>,
                          "lumo: the member function belongs to the object's class or a base");
        }
        return {std::move(object), method};
    }
};

}  // namespace detail
}  // namespace lumo
