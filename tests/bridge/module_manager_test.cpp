#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lumo/bridge.hpp"
#include "support_manager.hpp"
#include "throws_with.hpp"

using lumo::JsModuleManager;
using lumo::json;

namespace {

class ModuleManager : public ::testing::Test {
protected:
    ModuleManager() {
        manager.createModule("calc")->addJsonWrappedFunction("sum", [](const json& args) -> json {
            return args.at(0).get<int>() + args.at(1).get<int>();
        });
        manager.createModule("calc")->addJsonWrappedFunction("args",
                                                             [](const json& args) { return args; });
    }
    LocalManager manager;
};

}  // namespace

TEST(ProcessWideManager, IsOneObject) {
    auto first = JsModuleManager::getJsModuleManager();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(JsModuleManager::getJsModuleManager(), first);
}

TEST_F(ModuleManager, CreateAndGetShareOneModule) {
    auto calc = manager.createModule("calc");
    EXPECT_EQ(manager.createModule("calc"), calc);
    EXPECT_EQ(manager.getModule("calc"), calc);

    EXPECT_FALSE(manager.hasModule("fresh"));
    EXPECT_EQ(manager.getRegisteredModuleCount(), 1u);
    auto fresh = manager.getModule("fresh");
    EXPECT_TRUE(manager.hasModule("fresh"));
    EXPECT_EQ(manager.getRegisteredModuleCount(), 2u);
    EXPECT_EQ(fresh->invoke("help", json::array({"help"}))["signature"], "JSON help (string name)");

    auto names = manager.getRegisteredModuleNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"calc", "fresh"}));
    EXPECT_EQ(manager.getRegisteredModules().at("fresh"), fresh);
}

TEST_F(ModuleManager, RemovedModuleLivesOnInItsHolders) {
    auto calc = manager.getModule("calc");
    EXPECT_TRUE(manager.removeModule("calc"));
    EXPECT_FALSE(manager.removeModule("calc"));
    EXPECT_TRUE(throwsWith<lumo::ModuleNotFoundException>(
        [&] {
            manager.invoke("calc", "sum", json::array({1, 2}));
        },
        "Module 'calc' not found"));
    EXPECT_EQ(calc->invoke("sum", json::array({1, 2})), 3);
}

TEST_F(ModuleManager, RemoveByPointerErasesWhateverHasTheName) {
    auto other = std::make_shared<lumo::JsModule>("calc");
    EXPECT_TRUE(manager.removeModule(other));
    EXPECT_FALSE(manager.hasModule("calc"));
    EXPECT_FALSE(manager.removeModule(std::shared_ptr<lumo::JsModule>()));
}

TEST_F(ModuleManager, InvokesRequests) {
    EXPECT_EQ(manager.invoke(json::parse(R"({"moduleName":"calc","funcName":"sum","args":[1,2]})")),
              3);
    EXPECT_EQ(
        manager.invoke(std::string(R"({"moduleName":"calc","funcName":"sum","args":[2,2],"x":0})")),
        4);
    EXPECT_TRUE(
        manager.invoke(json::parse(R"({"moduleName":"calc","funcName":"args"})")).is_null());
    EXPECT_EQ(manager.invoke("calc", "sum", json::array({3, 4})), 7);
    EXPECT_EQ(manager.invoke("calc", "sum", std::string("[3,5]")), 8);
    EXPECT_EQ(manager.invoke("calc", "sum", "[4,5]"), 9);
    EXPECT_EQ(manager.invoke(R"({"moduleName":"calc","funcName":"sum","args":[5,5]})"), 10);
}

TEST_F(ModuleManager, RequestFailures) {
    const std::string noModuleName = "Wrong JSON argument format: Field 'moduleName' not found";
    const std::string noFuncName = "Wrong JSON argument format: Field 'funcName' not found";
    struct Case {
        const char* request;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"funcName":"sum"})", noModuleName},
        {R"({"moduleName":5,"funcName":"sum"})", noModuleName},
        {R"(["calc","sum"])", noModuleName},
        {R"("calc")", noModuleName},
        {R"({"moduleName":"calc"})", noFuncName},
        {R"({"moduleName":"missing"})", noFuncName},
        {R"({"moduleName":"calc","funcName":null})", noFuncName},
        {R"({"moduleName":"Calc","funcName":"sum"})", "Module 'Calc' not found"},
        {R"({"moduleName":"calc","funcName":"nosuch"})", "Function 'calc.nosuch' not found"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(throwsWith<lumo::JsException>([&] { manager.invoke(json::parse(c.request)); },
                                                  c.expected))
            << c.request;
    }
    EXPECT_THROW(manager.invoke(std::string("{")), json::parse_error);
    // The module is looked up before the argument text is parsed.
    EXPECT_THROW(manager.invoke("missing", "sum", std::string("{")), lumo::ModuleNotFoundException);
    EXPECT_THROW(manager.invoke("calc", "sum", std::string("{")), json::parse_error);
}

TEST_F(ModuleManager, EmptyRegistryEntryIsNoModule) {
    manager.getRegisteredModules()["hole"] = nullptr;
    EXPECT_THROW(manager.invoke("hole", "help", json::array({""})), lumo::ModuleNotFoundException);
}

TEST_F(ModuleManager, CopiesShareModulesAndMovesEmpty) {
    LocalManager copy(manager);
    EXPECT_EQ(static_cast<JsModuleManager&>(copy).getModule("calc"), manager.getModule("calc"));
    JsModuleManager moved(std::move(copy));
    EXPECT_EQ(moved.getRegisteredModuleCount(), 1u);
    EXPECT_EQ(copy.getRegisteredModuleCount(), 0u);
}

namespace {

// Names of every length the lookup compares in its own way, each with neighbours of the same
// length that differ in one byte at the start, the middle or the end.
std::vector<std::string> nearNames() {
    std::vector<std::string> names = {""};
    for (std::size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31}) {
        const std::string base(length, 'a');
        names.push_back(base);
        for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
            std::string neighbour = base;
            neighbour[at] = 'b';
            if (std::find(names.begin(), names.end(), neighbour) == names.end()) {
                names.push_back(neighbour);
            }
        }
    }
    return names;
}

}  // namespace

// A small table is scanned and a larger one hashed: either way a request reaches exactly the
// module and the function of its names, and a neighbour's name reaches nothing.
TEST_F(ModuleManager, FindsEachNameExactly) {
    const std::vector<std::string> names = nearNames();
    ASSERT_GT(names.size(), 40u);
    for (std::size_t registered : {std::size_t{6}, std::size_t{15}, names.size()}) {
        LocalManager local;
        for (std::size_t index = 0; index < names.size(); index += names.size() / registered) {
            const std::string& name = names[index];
            local.createModule(name)->addJsonWrappedFunction(
                name, [name](const json&) -> json { return name; });
            local.createModule("one")->addJsonWrappedFunction(
                name, [name](const json&) -> json { return "one " + name; });
        }
        for (std::size_t index = 0; index < names.size(); ++index) {
            const std::string& name = names[index];
            SCOPED_TRACE("'" + name + "' among " + std::to_string(registered));
            if (index % (names.size() / registered) == 0) {
                EXPECT_EQ(local.invoke(name, name, json()), name);
                EXPECT_EQ(local.invoke("one", name, json()), "one " + name);
                EXPECT_EQ(local.invoke(json{{"moduleName", name}, {"funcName", name}}), name);
            } else {
                EXPECT_THROW(local.invoke(name, "help", json::array({""})),
                             lumo::ModuleNotFoundException);
                EXPECT_THROW(local.invoke("one", name, json()), lumo::FunctionNotFoundException);
            }
        }
    }
}
