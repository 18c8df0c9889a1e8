/*
 * Pins down the small building blocks of a bridge answer: the success and failure envelopes, the
 * argument checks that throw JSON exceptions, and the field lookup. The tests call these free
 * functions directly, without a module or manager. Exception texts and ids are compared exactly,
 * so rewording a message breaks a test here.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lumo/bridge.hpp"
#include "throws_with.hpp"

using lumo::json;
namespace checks = lumo::JSON::__implementation;

TEST(Envelopes, SuccessMovesTheResultInAndLeavesTheArgumentNull) {
    json value = {1, 2};
    EXPECT_EQ(lumo::successResult(std::move(value)),
              json::parse(R"({"success":true,"result":[1,2]})"));
    EXPECT_TRUE(value.is_null());

    json null;
    json envelope = lumo::successResult(std::move(null));
    ASSERT_TRUE(envelope.contains("result"));
    EXPECT_TRUE(envelope["result"].is_null());
    // A null result is written out and not dropped. The dump has its keys in sorted order, so
    // result comes before success.
    EXPECT_EQ(envelope.dump(), R"({"result":null,"success":true})");
}

TEST(Envelopes, FailureCarriesTheText) {
    EXPECT_EQ(lumo::failResult("").dump(), R"({"message":"","success":false})");
    // The explicit length of 8 keeps the zero character and the text after it; without it the
    // string would end at "cut".
    EXPECT_EQ(lumo::failResult(std::string("cut\0here", 8))["message"],
              std::string("cut\0here", 8));
    EXPECT_EQ(lumo::failResult(std::runtime_error("went wrong"))["message"], "went wrong");
    // A null text pointer gives an empty message.
    EXPECT_EQ(lumo::failResult(static_cast<const char*>(nullptr))["message"], "");
}

TEST(ArgumentChecks, CountNeedsAtLeastTheExpected) {
    EXPECT_NO_THROW(checks::check_function_args_size(2, 2));
    // Surplus arguments are accepted: three supplied where two are expected pass.
    EXPECT_NO_THROW(checks::check_function_args_size(3, 2));
    EXPECT_TRUE(throwsWith<json::out_of_range>(
        [] { checks::check_function_args_size(1, 2); },
        "[json.exception.out_of_range.5101] too few arguments in function call, expected 2, "
        "supplied 1"));
    try {
        checks::check_function_args_size(0, 1);
        FAIL();
    } catch (const json::out_of_range& error) {
        EXPECT_EQ(error.id, 5101);
    }
}

TEST(ArgumentChecks, ArrayAndObject) {
    EXPECT_NO_THROW(checks::check_arg_is_array(json::array()));
    EXPECT_NO_THROW(checks::check_arg_is_object(json::object()));
    for (const json& value : {json(), json::object(), json("text")}) {
        EXPECT_TRUE(throwsWith<json::type_error>(
            [&] { checks::check_arg_is_array(value); },
            "[json.exception.type_error.5202] Expected array argument"))
            << value;
    }
    for (const json& value : {json(), json::array(), json(5)}) {
        EXPECT_TRUE(throwsWith<json::type_error>(
            [&] { checks::check_arg_is_object(value); },
            "[json.exception.type_error.5201] Expected object argument"))
            << value;
    }
}

TEST(HasField, OnlyObjectsHaveFields) {
    struct Case {
        json value;
        const char* key;
        bool expected;
    };
    // A member whose value is null still counts as present. An array or string containing the key
    // does not, and a value that is no object gives false without throwing.
    const Case cases[] = {
        {json::parse(R"({"a":null})"), "a", true},
        {json::parse(R"({"a":1})"), "b", false},
        {json::parse(R"(["a"])"), "a", false},
        {json("a"), "a", false},
        {json(), "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumo::JSON::hasField(c.value, c.key), c.expected) << c.value;
}
