#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "lumo/bridge.hpp"

using namespace lumo;

TEST(BridgeExceptions, ComposeTheirTexts) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {JsException("plain").what(), "plain"},
        {ObjectNotFoundException("Module", "").what(), "Module '' not found"},
        {ModuleNotFoundException("video").what(), "Module 'video' not found"},
        {FunctionNotFoundException("video", "play").what(), "Function 'video.play' not found"},
        {JsonFieldNotFoundException("funcName").what(),
         "Wrong JSON argument format: Field 'funcName' not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(BridgeExceptions, CopyKeepsAndMoveTakesTheText) {
    FunctionNotFoundException source("calc", "sum");
    FunctionNotFoundException copy(source);
    EXPECT_STREQ(copy.what(), source.what());

    FunctionNotFoundException moved(std::move(source));
    EXPECT_STREQ(moved.what(), "Function 'calc.sum' not found");
    EXPECT_STREQ(source.what(), "");

    JsException target("old");
    target = moved;
    EXPECT_STREQ(target.what(), "Function 'calc.sum' not found");
    JsException other("other");
    target = std::move(other);
    EXPECT_STREQ(target.what(), "other");
    EXPECT_STREQ(other.what(), "");

    auto& self = target;
    target = self;
    target = std::move(self);
    EXPECT_STREQ(target.what(), "other");
}

template <class Caught, class Thrown>
bool caughtAs(const Thrown& thrown) {
    try {
        throw thrown;
    } catch (const Caught&) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST(BridgeExceptions, FormOneFamily) {
    EXPECT_TRUE(caughtAs<std::exception>(JsException("x")));
    EXPECT_TRUE(caughtAs<std::exception>(ObjectNotFoundException("k", "n")));
    EXPECT_TRUE(caughtAs<ObjectNotFoundException>(ModuleNotFoundException("m")));
    EXPECT_TRUE(caughtAs<JsException>(ModuleNotFoundException("m")));
    EXPECT_TRUE(caughtAs<ObjectNotFoundException>(FunctionNotFoundException("c", "f")));
    EXPECT_TRUE(caughtAs<JsException>(FunctionNotFoundException("c", "f")));
    EXPECT_TRUE(caughtAs<ObjectNotFoundException>(JsonFieldNotFoundException("f")));
    EXPECT_TRUE(caughtAs<JsException>(JsonFieldNotFoundException("f")));
    EXPECT_FALSE(caughtAs<ModuleNotFoundException>(FunctionNotFoundException("c", "f")));
}
