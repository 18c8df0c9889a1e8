// Numbers into typed parameters: each converts only to a type that holds it, at the top level
// and inside containers, maps, tuples and optionals; the rest is refused with the argument's
// text. The table also feeds NaN, infinities and values beyond every bound, where a plain cast
// would be undefined (the sanitized build reports one that slips through).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lumo/typed.hpp"
#include "settle_within.hpp"

using lumo::json;

namespace palette {

// With a fixed underlying type every std::uint8_t value is a valid Level, so the range is 0 to 255
// and not the two enumerators: 255 converts, 256 is refused as not fitting "an enum of unsigned
// char".
enum class Level : std::uint8_t { low = 1, high = 255 };
// Without ": short" the compiler would pick the underlying type of this unscoped enum, and the
// expected text "an enum of short" would depend on that choice. 40000 is refused because a short
// ends at 32767.
enum Signed : short { minus = -1 };

// Converted by their own from_json: from names, and from a fraction.
enum class Colour { red, green };
// The macro defines to_json and from_json beside the enum, where argument-dependent lookup finds
// them, so it has to stay in this namespace. "green" becomes Colour::green, whose integer value is
// 1.
NLOHMANN_JSON_SERIALIZE_ENUM(Colour, {{Colour::red, "red"}, {Colour::green, "green"}})

enum class Percent : std::uint8_t {};
// Found by argument-dependent lookup through Percent's namespace. It makes 0.5 a valid argument,
// giving 50, although the underlying type is an integer and Level refuses 1.5.
void from_json(const json& source, Percent& percent) {
    percent = Percent(source.get<double>() * 100);
}

}  // namespace palette

namespace {

// JSON text cannot express NaN or an infinity, so these reach the layer as json values built in
// memory.
const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();
// 2^63 is exact as a double and one more than the largest long long, which itself rounds up to
// 2^63 when made a double. So two63 must be refused, though a <= check against that rounded
// maximum would admit it, while -two63, the smallest long long, converts.
const double two63 = 9223372036854775808.0;
// One past the largest unsigned long long. The next double below it is 2^64 - 2048 =
// 18446744073709549568, which the table expects to convert exactly.
const double two64 = 18446744073709551616.0;

// NaN is not equal to itself, so a double comes back as text when it is not finite.
json finiteOrText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return value;
}

// Makes one call by name. args is the array of arguments in order, so a single parameter still
// needs an array around its value.
json call(const std::string& function, json args) {
    return lumo::invokeJsFunction(
        json{{"moduleName", "typed_numbers"}, {"funcName", function}, {"args", std::move(args)}});
}

std::string fraction(const std::string& value, const std::string& type) {
    return "argument 1 (v): " + value + " does not fit in " + type +
           ", which takes whole numbers only";
}

// Expected when a finite number below zero meets an unsigned type, whether it comes as an integer,
// -1, or as a double, -1.0. Negative infinity gets the text of tooLarge instead.
std::string negative(const std::string& value, const std::string& type) {
    return "argument 1 (v): " + value + " does not fit in " + type +
           ", which takes no negative numbers";
}

// Serves both ends of a range and the values that lie in no range: for int, 2147483648,
// -2147483649, NaN and the infinities all get this wording, with no reason added.
std::string tooLarge(const std::string& value, const std::string& type) {
    return "argument 1 (v): " + value + " does not fit in " + type;
}

// The library's own conversion to int reads true as 1, so booleans have to be refused before it is
// used. The text is the one the library gives for other values that are not numbers.
const std::string boolean =
    "argument 1 (v): [json.exception.type_error.302] type must be number, but is boolean";

class TypedNumbers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto manager = lumo::JsModuleManager::getJsModuleManager();
        // Under --gtest_repeat the set-up runs again in the same process, with the manager still
        // holding the earlier module, so that one is dropped first.
        manager->removeModule("typed_numbers");
        // The parameter name ends up in the refusals as "argument 1 (v)".
        const std::vector<std::string> v = {"v"};
        // Returning int(value) makes the answer a plain number whatever the parameter type; the
        // macro's to_json would turn a Colour into its name. The optional gives -1 for null. The
        // pair, the tuple and the map with integer keys return one member or the size, since only
        // the reading of the argument is tested.
        manager->createModule("typed_numbers")
            ->addTypedFunction(
                "int", [](int value) { return value; }, v)
            ->addTypedFunction(
                "unsigned", [](unsigned value) { return value; }, v)
            ->addTypedFunction(
                "longlong", [](long long value) { return value; }, v)
            ->addTypedFunction(
                "ulonglong", [](unsigned long long value) { return value; }, v)
            ->addTypedFunction(
                "short", [](short value) { return value; }, v)
            ->addTypedFunction(
                "uchar", [](unsigned char value) { return int(value); }, v)
            ->addTypedFunction(
                "schar", [](signed char value) { return int(value); }, v)
            ->addTypedFunction(
                "char16", [](char16_t value) { return int(value); }, v)
            ->addTypedFunction(
                "double", [](double value) { return finiteOrText(value); }, v)
            ->addTypedFunction(
                "float", [](float value) { return finiteOrText(value); }, v)
            ->addTypedFunction(
                "bool", [](bool value) { return value; }, v)
            ->addTypedFunction(
                "level", [](palette::Level value) { return int(value); }, v)
            ->addTypedFunction(
                "signed", [](palette::Signed value) { return int(value); }, v)
            ->addTypedFunction(
                "colour", [](palette::Colour value) { return int(value); }, v)
            ->addTypedFunction(
                "percent", [](palette::Percent value) { return int(value); }, v)
            ->addTypedFunction(
                "optional", [](std::optional<int> value) { return value.value_or(-1); }, v)
            ->addTypedFunction(
                "vector", [](std::vector<int> value) { return value; }, v)
            ->addTypedFunction(
                "nested", [](std::vector<std::vector<unsigned>> value) { return value; }, v)
            ->addTypedFunction(
                "array", [](std::array<short, 2> value) { return value; }, v)
            ->addTypedFunction(
                "map", [](std::map<std::string, int> value) { return value; }, v)
            ->addTypedFunction(
                "intKeys", [](std::map<int, std::string> value) { return value.size(); }, v)
            ->addTypedFunction(
                "tuple", [](std::tuple<std::string, unsigned> value) { return std::get<1>(value); },
                v)
            ->addTypedFunction(
                "pair", [](std::pair<double, int> value) { return value.second; }, v)
            ->addTypedFunction("sum", [](int a, int b) { return a + b; }, {"a", "b"});
    }
};

}  // namespace

TEST_F(TypedNumbers, ConvertOnlyWhereTheyFit) {
    // The rows fill args through json's list constructor, so each level of braces counts. {1} is
    // the argument list [1]; {{1, 2}} is one argument, the array [1,2]; {{{"a", 1}}} is one
    // argument, the object {"a":1}; {{{1, "one"}}} is one argument, an array holding the pair
    // [1,"one"], the form a map with integer keys is read from.
    struct Case {
        const char* function;
        json args;
        json envelope;
    };
    // Limits are tried with their neighbours, such as 255 and 256 for unsigned char. For float,
    // 3.4e38 lies just under the largest value, about 3.4028e38, and 1e39 beyond it; 0.1 comes
    // back as the nearest float widened again, hence double(0.1f); 1e-50 is below the smallest
    // float and rounds to 0.
    const Case cases[] = {
        // int: its bounds, and a whole double.
        {"int", {2147483647}, ok(2147483647)},
        {"int", {-2147483648}, ok(-2147483648)},
        {"int", {3.0}, ok(3)},
        {"int", {-0.0}, ok(0)},
        {"int", {1099511627776}, failed(tooLarge("1099511627776", "int"))},
        {"int", {2147483648}, failed(tooLarge("2147483648", "int"))},
        {"int", {-2147483649}, failed(tooLarge("-2147483649", "int"))},
        {"int", {2147483648.0}, failed(tooLarge("2147483648.0", "int"))},
        {"int", {1.5}, failed(fraction("1.5", "int"))},
        {"int", {-0.25}, failed(fraction("-0.25", "int"))},
        {"int", {notANumber}, failed(tooLarge("NaN", "int"))},
        {"int", {infinity}, failed(tooLarge("Infinity", "int"))},
        {"int", {-infinity}, failed(tooLarge("-Infinity", "int"))},
        {"int", {true}, failed(boolean)},
        {"int",
         {"1"},
         failed("argument 1 (v): [json.exception.type_error.302] type must be number, but is "
                "string")},
        // Unsigned types take no negative number, however small.
        {"unsigned", {4294967295}, ok(4294967295)},
        {"unsigned", {-1}, failed(negative("-1", "unsigned int"))},
        {"unsigned", {-1.0}, failed(negative("-1.0", "unsigned int"))},
        {"unsigned", {4294967296}, failed(tooLarge("4294967296", "unsigned int"))},
        // 64 bits: 2^63 and 2^64 are doubles that just do not fit.
        {"longlong", {9223372036854775807}, ok(9223372036854775807)},
        {"longlong", {-two63}, ok(std::numeric_limits<long long>::min())},
        {"longlong",
         {9223372036854775808ull},
         failed(tooLarge("9223372036854775808", "long long"))},
        {"longlong", {two63}, failed(tooLarge("9.223372036854776e+18", "long long"))},
        {"longlong", {notANumber}, failed(tooLarge("NaN", "long long"))},
        {"ulonglong", {18446744073709551615ull}, ok(18446744073709551615ull)},
        {"ulonglong", {18446744073709549568.0}, ok(18446744073709549568ull)},
        {"ulonglong", {two64}, failed(tooLarge("1.8446744073709552e+19", "unsigned long long"))},
        {"ulonglong", {-1}, failed(negative("-1", "unsigned long long"))},
        {"ulonglong", {-infinity}, failed(tooLarge("-Infinity", "unsigned long long"))},
        {"ulonglong", {false}, failed(boolean)},
        // The small types, characters among them, by their own bounds.
        {"short", {-32768}, ok(-32768)},
        {"short", {32768}, failed(tooLarge("32768", "short"))},
        {"uchar", {255}, ok(255)},
        {"uchar", {256}, failed(tooLarge("256", "unsigned char"))},
        {"uchar", {-1}, failed(negative("-1", "unsigned char"))},
        {"schar", {-128}, ok(-128)},
        {"schar", {-129}, failed(tooLarge("-129", "signed char"))},
        {"char16", {65535}, ok(65535)},
        {"char16", {65536}, failed(tooLarge("65536", "char16_t"))},
        // A double takes any number, not a boolean.
        {"double", {1e308}, ok(1e308)},
        {"double", {18446744073709551615ull}, ok(18446744073709551615.0)},
        {"double", {notANumber}, ok("NaN")},
        {"double", {-infinity}, ok("-Infinity")},
        {"double", {true}, failed(boolean)},
        // A float takes what is within its range, rounded; NaN and infinities as they are.
        {"float", {0.1}, ok(double(0.1f))},
        {"float", {3.4e38}, ok(double(3.4e38f))},
        {"float", {1e-50}, ok(0.0)},
        {"float", {infinity}, ok("Infinity")},
        {"float", {1e39}, failed(tooLarge("1e+39", "float"))},
        {"float", {-1e39}, failed(tooLarge("-1e+39", "float"))},
        {"float", {true}, failed(boolean)},
        // The library's own refusal of a number for bool.
        {"bool",
         {1},
         failed("argument 1 (v): [json.exception.type_error.302] type must be boolean, but is "
                "number")},
        // Enumerations by their underlying type, unless they convert themselves.
        {"level", {255}, ok(255)},
        {"level", {256}, failed(tooLarge("256", "an enum of unsigned char"))},
        {"level", {-1}, failed(negative("-1", "an enum of unsigned char"))},
        {"level", {1.5}, failed(fraction("1.5", "an enum of unsigned char"))},
        {"signed", {-1}, ok(-1)},
        {"signed", {40000}, failed(tooLarge("40000", "an enum of short"))},
        {"colour", {"green"}, ok(1)},
        {"percent", {0.5}, ok(50)},
        // Inside what the layer converts.
        {"optional", {nullptr}, ok(-1)},
        {"optional", {1099511627776}, failed(tooLarge("1099511627776", "int"))},
        {"optional", {notANumber}, failed(tooLarge("NaN", "int"))},
        {"vector", {{1, 2}}, ok({1, 2})},
        {"vector", {{1, 1099511627776}}, failed(tooLarge("1099511627776", "int"))},
        {"vector", {{1, true}}, failed(boolean)},
        {"nested", {{{1}, {2, -1}}}, failed(negative("-1", "unsigned int"))},
        {"array", {{1, 70000}}, failed(tooLarge("70000", "short"))},
        {"map", {{{"a", 1}}}, ok({{"a", 1}})},
        {"map", {{{"a", 1}, {"b", 1.5}}}, failed(fraction("1.5", "int"))},
        {"intKeys", {{{1, "one"}}}, ok(1)},
        {"intKeys", {{{infinity, "far"}}}, failed(tooLarge("Infinity", "int"))},
        // Arrays spelt out, since a pair whose first member is a string would make an object.
        {"tuple", json::array({json::array({"a", 4294967295})}), ok(4294967295)},
        {"tuple", json::array({json::array({"a", -1})}), failed(negative("-1", "unsigned int"))},
        {"pair", {{1e300, 2}}, ok(2)},
        {"pair", {{1e300, 2.5}}, failed(fraction("2.5", "int"))},
        // The argument that does not fit is the one named.
        {"sum",
         {1, 2.5},
         failed("argument 2 (b): 2.5 does not fit in int, which takes whole numbers only")},
    };
    for (const Case& c : cases) {
        // Numbers in json compare by value across the integer, unsigned and floating kinds, so
        // ok(3) matches whichever kind comes back. dump writes NaN and infinities as null, so for
        // those rows the printed envelopes tell which one failed.
        EXPECT_EQ(call(c.function, c.args), c.envelope) << c.function << " " << c.args.dump();
    }
}
