// The shapes of C++ types that the typed registrations of lumo/typed.hpp tell apart, for their
// conversions and their type names.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lumo/fwd.hpp"

namespace lumo::detail {

template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {
    using Value = T;
};

template <class T>
struct SubscriptionOf : std::false_type {};
template <class T>
struct SubscriptionOf<subscription<T>> : std::true_type {
    using Value = T;
};

template <class T, class = void>
struct IsRange : std::false_type {};
template <class T>
struct IsRange<T, std::void_t<typename T::value_type, decltype(std::declval<const T&>().begin()),
                              decltype(std::declval<const T&>().end())>> : std::true_type {};

template <class T, class = void>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<T, std::void_t<typename T::key_type, typename T::mapped_type>> : std::true_type {};

template <class T, class = void>
struct IsStringKeyedMap : std::false_type {};
template <class T>
struct IsStringKeyedMap<T, std::void_t<typename T::key_type, typename T::mapped_type>>
    : std::is_same<Bare<typename T::key_type>, std::string> {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Elements>
struct IsTuple<std::tuple<Elements...>> : std::true_type {};
template <class First, class Second>
struct IsTuple<std::pair<First, Second>> : std::true_type {};

namespace own_conversion {

// Hides every from_json of the enclosing namespaces, so that only argument-dependent lookup
// finds one: the from_json of the type's own namespace, which the JSON library then calls.
void from_json();

template <class T, class = void>
struct Has : std::false_type {};
template <class T>
struct Has<T, std::void_t<decltype(from_json(std::declval<const json&>(), std::declval<T&>()))>>
    : std::true_type {};

}  // namespace own_conversion

// Whether T comes with a from_json of its own rather than the JSON library's.
template <class T>
inline constexpr bool hasOwnFromJson = own_conversion::Has<T>::value;

}  // namespace lumo::detail
