// Numbers as the typed registrations of lumo/typed.hpp read them: a JSON number converts to an
// arithmetic type or an enumeration only when that type holds it as it came, since the JSON
// library's own conversion casts whatever it gets (and a cast of NaN to an integer is undefined).
// Containers, maps, tuples and optionals are searched for such numbers before the library
// converts them; a type with a from_json of its own converts as that says.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lumo/detail/typed_traits.hpp"
#include "lumo/fwd.hpp"

namespace lumo::detail {

template <class T>
constexpr const char* arithmeticName() {
    using std::is_same_v;
    return is_same_v<T, char>                 ? "char"
           : is_same_v<T, signed char>        ? "signed char"
           : is_same_v<T, unsigned char>      ? "unsigned char"
           : is_same_v<T, wchar_t>            ? "wchar_t"
           : is_same_v<T, char16_t>           ? "char16_t"
           : is_same_v<T, char32_t>           ? "char32_t"
           : is_same_v<T, short>              ? "short"
           : is_same_v<T, unsigned short>     ? "unsigned short"
           : is_same_v<T, int>                ? "int"
           : is_same_v<T, unsigned>           ? "unsigned int"
           : is_same_v<T, long>               ? "long"
           : is_same_v<T, unsigned long>      ? "unsigned long"
           : is_same_v<T, long long>          ? "long long"
           : is_same_v<T, unsigned long long> ? "unsigned long long"
           : is_same_v<T, float>              ? "float"
           : is_same_v<T, double>             ? "double"
           : is_same_v<T, long double>        ? "long double"
                                              : "a number type";
}

// JavaScript's words for what JSON text cannot hold.
inline std::string numberText(const json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) return "NaN";
        if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
    }
    return value.dump();
}

// "<value> does not fit in <type>", with the reason when it is not the size of the type.
[[noreturn]] inline void refuseNumber(const json& value, const char* type, bool enumeration,
                                      const char* reason = "") {
    throw std::out_of_range(numberText(value) + " does not fit in " +
                            (enumeration ? "an enum of " : "") + type + reason);
}

// The library converts booleans to most number types; that is a mistake of the caller's.
[[noreturn]] inline void refuseBoolean() {
    throw json::type_error::create(302, "type must be number, but is boolean", nullptr);
}

// The integer as T, read once. A value of another kind is left to the library, which refuses
// it in its own words.
template <class T>
T integerOf(const json& value, bool enumeration = false) {
    using Limits = std::numeric_limits<T>;
    constexpr const char* type = arithmeticName<T>();
    switch (value.type()) {
        case json::value_t::number_integer: {
            const std::int64_t number = *value.get_ptr<const json::number_integer_t*>();
            if constexpr (Limits::is_signed) {
                if (number < static_cast<std::int64_t>(Limits::min()) ||
                    number > static_cast<std::int64_t>(Limits::max())) {
                    refuseNumber(value, type, enumeration);
                }
            } else {
                if (number < 0) {
                    refuseNumber(value, type, enumeration, ", which takes no negative numbers");
                }
                if (static_cast<std::uint64_t>(number) > Limits::max()) {
                    refuseNumber(value, type, enumeration);
                }
            }
            return static_cast<T>(number);
        }
        case json::value_t::number_unsigned: {
            const std::uint64_t number = *value.get_ptr<const json::number_unsigned_t*>();
            if (number > static_cast<std::uint64_t>(Limits::max())) {
                refuseNumber(value, type, enumeration);
            }
            return static_cast<T>(number);
        }
        case json::value_t::number_float: {
            const double number = *value.get_ptr<const json::number_float_t*>();
            if (!std::isfinite(number)) refuseNumber(value, type, enumeration);
            if (number != std::trunc(number)) {
                refuseNumber(value, type, enumeration, ", which takes whole numbers only");
            }
            if (!Limits::is_signed && number < 0) {
                refuseNumber(value, type, enumeration, ", which takes no negative numbers");
            }
            // Both bounds are powers of two, which a double holds exactly, even for 64 bits.
            constexpr double lowest = Limits::is_signed ? static_cast<double>(Limits::min()) : 0.0;
            constexpr double beyond = static_cast<double>(Limits::max() / 2 + 1) * 2.0;
            if (number < lowest || number >= beyond) refuseNumber(value, type, enumeration);
            return static_cast<T>(number);
        }
        case json::value_t::boolean:
            refuseBoolean();
        default:
            return value.template get<T>();
    }
}

// Wider types take any number, infinities and NaN included; float takes what is within its
// range, rounded.
template <class T>
T floatingOf(const json& value) {
    if (value.is_boolean()) refuseBoolean();
    if constexpr (std::is_same_v<T, float>) {
        if (value.is_number_float()) {
            const double number = *value.get_ptr<const json::number_float_t*>();
            if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
                refuseNumber(value, arithmeticName<T>(), false);
            }
        }
    }
    return value.template get<T>();
}

// A number type or an enumeration without a from_json of its own, read from `value`.
template <class T>
T numberOf(const json& value) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(integerOf<std::underlying_type_t<T>>(value, true));
    } else if constexpr (std::is_integral_v<T>) {
        return integerOf<T>(value);
    } else {
        return floatingOf<T>(value);
    }
}

template <class T>
constexpr bool readsNumbers();

template <class Tuple, std::size_t... Index>
constexpr bool tupleReadsNumbers(std::index_sequence<Index...>) {
    return (readsNumbers<std::tuple_element_t<Index, Tuple>>() || ...);
}

// Whether converting a T may read a number that the checks below look at.
template <class T>
constexpr bool readsNumbers() {
    using Value = Bare<T>;
    if constexpr (std::is_same_v<Value, json> || std::is_same_v<Value, bool> ||
                  std::is_convertible_v<Value, std::string_view>) {
        return false;
    } else if constexpr (std::is_arithmetic_v<Value>) {
        return true;
    } else if constexpr (hasOwnFromJson<Value>) {
        return false;
    } else if constexpr (std::is_enum_v<Value>) {
        return true;
    } else if constexpr (OptionalOf<Value>::value) {
        return readsNumbers<typename OptionalOf<Value>::Value>();
    } else if constexpr (IsTuple<Value>::value) {
        return tupleReadsNumbers<Value>(std::make_index_sequence<std::tuple_size_v<Value>>{});
    } else if constexpr (IsMap<Value>::value) {
        return readsNumbers<typename Value::key_type>() ||
               readsNumbers<typename Value::mapped_type>();
    } else if constexpr (IsRange<Value>::value) {
        return readsNumbers<typename Value::value_type>();
    } else {
        return false;
    }
}

template <class T>
void checkNumbers(const json& value);

template <class Tuple, std::size_t... Index>
void checkTuple(const json& value, std::index_sequence<Index...>) {
    // The library reads the first elements and ignores the rest; too few fail there.
    ((Index < value.size() ? checkNumbers<std::tuple_element_t<Index, Tuple>>(value[Index])
                           : void()),
     ...);
}

// Walks `value` as the library will read it into a T and refuses what a number type of T
// cannot hold. A value of another shape is left to the library's own refusal.
template <class T>
void checkNumbers(const json& value) {
    using Value = Bare<T>;
    if constexpr (!readsNumbers<Value>()) {
        return;
    } else if constexpr (std::is_arithmetic_v<Value> || std::is_enum_v<Value>) {
        numberOf<Value>(value);
    } else if constexpr (OptionalOf<Value>::value) {
        if (!value.is_null()) checkNumbers<typename OptionalOf<Value>::Value>(value);
    } else if constexpr (IsTuple<Value>::value) {
        if (value.is_array()) {
            checkTuple<Value>(value, std::make_index_sequence<std::tuple_size_v<Value>>{});
        }
    } else if constexpr (IsMap<Value>::value) {
        if (value.is_object()) {
            for (const json& member : value) checkNumbers<typename Value::mapped_type>(member);
        } else if (value.is_array()) {
            // A map whose keys are not strings comes as an array of [key, value] pairs.
            for (const json& pair : value) {
                if (!pair.is_array()) continue;
                if (pair.size() > 0) checkNumbers<typename Value::key_type>(pair[0]);
                if (pair.size() > 1) checkNumbers<typename Value::mapped_type>(pair[1]);
            }
        }
    } else if constexpr (IsRange<Value>::value) {
        if (value.is_array()) {
            for (const json& element : value) checkNumbers<typename Value::value_type>(element);
        }
    }
}

// What json::get<T> gives, once every number in it fits.
template <class T>
T readValue(const json& value) {
    if constexpr (readsNumbers<T>() && (std::is_arithmetic_v<T> || std::is_enum_v<T>)) {
        return numberOf<T>(value);
    } else {
        checkNumbers<T>(value);
        return value.template get<T>();
    }
}

}  // namespace lumo::detail
