/*
 * Checks the module class by itself and with a manager: how its name becomes a message file name,
 * what the registration calls return for chaining, and what copies and moves carry along. Each
 * test builds its modules on the stack or in a LocalManager, so no module outlives its test.
 * Registered functions are called back through invoke, and variables are read through
 * getVariables.
 */
#include <gtest/gtest.h>

#include <utility>

#include "lumo/bridge.hpp"
#include "support_manager.hpp"

using lumo::JsModule;
using lumo::json;

namespace {

json one(const json&) {
    return 1;
}
void nothing(const json&) {}

}  // namespace

TEST(Module, MessageFileNames) {
    struct Case {
        JsModule module;
        const char* expected;
    };
    // A capital becomes an underscore and its small letter, even in front, so MediaPlayer gives a
    // double underscore after the prefix. A module built without a name is called unnamed, while
    // an explicitly empty name stays empty.
    const Case cases[] = {
        {JsModule("player"), "msg_wdn_player.txt"},
        {JsModule("MediaPlayer"), "msg_wdn__media_player.txt"},
        {JsModule(), "msg_wdn_unnamed.txt"},
        {JsModule(""), "msg_wdn_.txt"},
        {JsModule("net2Go"), "msg_wdn_net2_go.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.module.getMessageFileName(), c.expected);
}

TEST(Module, ChainedRegistrationReturnsTheRegisteredModule) {
    LocalManager manager;
    auto calc = manager.createModule("calc");
    EXPECT_EQ(calc->getModuleName(), "calc");
    auto chained = calc->addJsonGlobalFunction("one", one)
                       ->addJsonGlobalFunction("nothing", nothing)
                       ->addJsonWrappedFunction("echo", [](const json& a) { return a; })
                       ->addJsonGlobalVariable("pi", 3.14)
                       ->addJsonGlobalVariable("pi", 3.0)
                       ->addFunctionDocumentation("one", "int one()", "one")
                       ->addFunctionDocumentation("echo", json("echoes"));
    EXPECT_EQ(chained, calc);
    EXPECT_EQ(calc->invoke("one", json()), 1);
    EXPECT_TRUE(calc->invoke("nothing", json()).is_null());
    EXPECT_EQ(calc->invoke("echo", json("x")), "x");
    // The second registration of pi replaced the first, so 3.0 is left and the map has one entry.
    EXPECT_EQ(calc->getVariables(), (std::unordered_map<std::string, json>{{"pi", 3.0}}));
    EXPECT_EQ(calc->getDocumentation("echo"), "echoes");
}

TEST(Module, WithoutManagerRegistersButReturnsNothing) {
    JsModule module("solo");
    // The null result only ends the chain: the function is stored all the same, as the invoke
    // below shows.
    EXPECT_EQ(module.addJsonGlobalFunction("one", one), nullptr);
    EXPECT_EQ(module.addJsonGlobalVariable("v", 1), nullptr);
    EXPECT_EQ(module.invoke("one", json()), 1);
    EXPECT_EQ(module.getVariables().at("v"), 1);
}

TEST(Module, UnregisteredModuleChainsOnTheModuleItsManagerMakes) {
    LocalManager manager;
    JsModule loose("calc", &manager);
    // No module calc exists in the manager yet. The call stores the function in loose, but returns
    // the manager's own calc, which does not receive it.
    auto registered = loose.addJsonGlobalFunction("one", one);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(manager.getModule("calc"), registered);
    EXPECT_TRUE(loose.contains("one"));
    EXPECT_FALSE(registered->contains("one"));
}

TEST(Module, CopyAndMoveCarryVariablesAndFunctions) {
    LocalManager manager;
    JsModule source("calc", &manager);
    source.addJsonGlobalVariable("v", 1);
    source.addJsonGlobalFunction("one", one);

    JsModule copy(source);
    EXPECT_EQ(copy.getVariables().at("v"), 1);
    EXPECT_EQ(copy.invoke("one", json()), 1);

    JsModule moved(std::move(source));
    EXPECT_EQ(moved.getVariables().at("v"), 1);
    EXPECT_TRUE(source.getVariables().empty());
    // The move took the manager pointer along, or this would return null. The added w is the
    // second variable counted below.
    EXPECT_EQ(moved.addJsonGlobalVariable("w", 2), manager.getModule("calc"));

    JsModule assigned;
    assigned = copy;
    EXPECT_EQ(assigned.getModuleName(), "calc");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.getVariables().size(), 2u);
    EXPECT_TRUE(moved.getVariables().empty());
}
