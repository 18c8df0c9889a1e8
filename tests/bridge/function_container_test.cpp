#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "lumo/bridge.hpp"
#include "throws_with.hpp"

using lumo::JsFunctionContainer;
using lumo::json;

namespace {

json twice(const json& args) {
    return args.get<int>() * 2;
}
int sideEffects = 0;
void touch(const json&) {
    ++sideEffects;
}

// Reaches the protected adapters as a derived module would.
struct Adapting : JsFunctionContainer {
    Adapting() : JsFunctionContainer("adapting") {}
    using JsFunctionContainer::tofunc;
};

json help(JsFunctionContainer& container, const std::string& name) {
    return container.invoke("help", json::array({name}));
}

}  // namespace

TEST(FunctionContainer, StartsWithHelpOnly) {
    JsFunctionContainer container("calc");
    EXPECT_EQ(container.getContainerId(), "calc");
    EXPECT_TRUE(container.contains("help"));
    ASSERT_EQ(container.getFunctions().size(), 1u);
    EXPECT_EQ(container.getFunctions().count("help"), 1u);
}

TEST(FunctionContainer, CallsByNameAndReplacesSilently) {
    JsFunctionContainer container("calc");
    container.addFunction("f", twice).addFunction("f", [](const json&) -> json {
        return "second";
    });
    EXPECT_EQ(container.getFunctions().count("f"), 1u);
    EXPECT_EQ(container.invoke("f", json(4)), "second");

    container.addFunction("twice", twice);
    EXPECT_EQ(container.invoke("twice", json(4)), 8);
    EXPECT_EQ(container.invoke("twice", std::string("21")), 42);
    EXPECT_EQ(container.invoke("twice", "5"), 10);
}

TEST(FunctionContainer, TextArgumentsAreParsedBeforeTheLookup) {
    JsFunctionContainer container("calc");
    json seen;
    container.addFunction("see", [&](const json& args) -> json {
        seen = args;
        return nullptr;
    });
    container.invoke("see", std::string("[1,2]"));
    EXPECT_EQ(seen, json::array({1, 2}));
    EXPECT_THROW(container.invoke("nosuch", std::string("not json")), json::parse_error);
    EXPECT_THROW(container.invoke("see", std::string("")), json::parse_error);
}

TEST(FunctionContainer, FailuresPassOutUnchanged) {
    JsFunctionContainer container("calc");
    EXPECT_TRUE(throwsWith<lumo::FunctionNotFoundException>(
        [&] { container.invoke("nosuch", json()); }, "Function 'calc.nosuch' not found"));

    container.addFunction("fails", [](const json&) -> json { throw std::domain_error("own"); });
    EXPECT_TRUE(throwsWith<std::domain_error>([&] { container.invoke("fails", json()); }, "own"));

    container.addFunction("empty", JsFunctionContainer::Function());
    EXPECT_TRUE(container.contains("empty"));
    EXPECT_THROW(container.invoke("empty", json()), std::bad_function_call);
}

TEST(FunctionContainer, PointerAdapters) {
    Adapting container;
    container.addFunction("touch", container.tofunc(&touch));
    sideEffects = 0;
    EXPECT_TRUE(container.invoke("touch", json(1)).is_null());
    EXPECT_EQ(sideEffects, 1);

    // A null pointer must not be called through.
    container.addFunction("nullVoid",
                          container.tofunc(static_cast<void (*)(const json&)>(nullptr)));
    container.addFunction("nullJson", static_cast<json (*)(const json&)>(nullptr));
    EXPECT_THROW(container.invoke("nullVoid", json()), std::bad_function_call);
    EXPECT_THROW(container.invoke("nullJson", json()), std::bad_function_call);
}

TEST(FunctionContainer, CopyAnswersHelpFromItsOwnDocumentation) {
    auto source = std::make_unique<JsFunctionContainer>("calc");
    source->addFunctionDoc("sum", "int sum(int a, int b)", "adds");
    JsFunctionContainer copy(*source);
    copy.addFunctionDoc("mul", "int mul(int a, int b)", "multiplies");
    source.reset();

    EXPECT_EQ(help(copy, "mul")["description"], "multiplies");
    EXPECT_EQ(help(copy, "sum")["description"], "adds");

    JsFunctionContainer assigned("other");
    assigned = copy;
    assigned.addFunctionDoc("only", "x", "assigned only");
    EXPECT_EQ(help(assigned, "only")["description"], "assigned only");
    EXPECT_EQ(help(copy, "only"), json::array());
    EXPECT_EQ(assigned.getContainerId(), "calc");
}

TEST(FunctionContainer, MoveRebindsHelpAndEmptiesTheSource) {
    JsFunctionContainer source("calc");
    source.addFunctionDoc("sum", "s", "adds");
    JsFunctionContainer target(std::move(source));
    target.addFunctionDoc("mul", "m", "multiplies");
    EXPECT_EQ(help(target, "mul")["description"], "multiplies");

    EXPECT_EQ(source.getContainerId(), "");
    EXPECT_TRUE(source.getFunctions().empty());
    EXPECT_FALSE(source.contains("help"));
    EXPECT_EQ(source.getDocumentation(""), json::array());

    JsFunctionContainer assigned("other");
    assigned = std::move(target);
    assigned.addFunctionDoc("div", "d", "divides");
    EXPECT_EQ(help(assigned, "div")["description"], "divides");
    EXPECT_FALSE(target.contains("help"));
}

TEST(FunctionContainer, OwnHelpIsCopiedLikeAnyFunction) {
    JsFunctionContainer source("calc");
    source.addFunction("help", [](const json&) -> json { return "mine"; });
    JsFunctionContainer copy(source);
    EXPECT_EQ(copy.invoke("help", json()), "mine");
}
