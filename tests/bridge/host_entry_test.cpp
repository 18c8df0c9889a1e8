#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lumo/bridge.hpp"

using lumo::json;

namespace {

// The host entry point always goes through the process-wide manager.
class HostEntry : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("hostcalc");
        module->addJsonWrappedFunction("sum", [](const json& args) -> json {
            return args.at(0).get<int>() + args.at(1).get<int>();
        });
        module->addJsonWrappedFunction(
            "fails", [](const json&) -> json { throw std::runtime_error("bad input"); });
        module->addJsonWrappedFunction("throwsInt", [](const json&) -> json { throw 7; });
    }
    static void TearDownTestSuite() {
        lumo::JsModuleManager::getJsModuleManager()->removeModule("hostcalc");
    }
};

json request(const char* funcName, json args) {
    return {{"moduleName", "hostcalc"}, {"funcName", funcName}, {"args", std::move(args)}};
}

std::string parseErrorOf(const std::string& text) {
    try {
        return "parsed " + json::parse(text).dump();
    } catch (const json::parse_error& error) {
        return error.what();
    }
}

}  // namespace

TEST_F(HostEntry, AnswersWithEnvelopes) {
    EXPECT_EQ(lumo::invokeJsFunction(request("sum", {1, 2})).dump(),
              R"({"result":3,"success":true})");
    EXPECT_EQ(lumo::invokeJsFunction(request("sum", {1, 2}).dump()),
              json::parse(R"({"result":3,"success":true})"));
    EXPECT_EQ(lumo::invokeJsFunction(request("fails", nullptr)),
              json::parse(R"({"message":"bad input","success":false})"));
    EXPECT_EQ(lumo::invokeJsFunction(request("throwsInt", nullptr)),
              json::parse(R"({"message":"unknown run-time error","success":false})"));
    EXPECT_EQ(
        lumo::invokeJsFunction(json::parse(R"({"moduleName":"nosuchmodule","funcName":"f"})")),
        json::parse(R"({"message":"Module 'nosuchmodule' not found","success":false})"));
    EXPECT_EQ(lumo::invokeJsFunction(request("sum", {1}))["success"], false);
}

TEST_F(HostEntry, LiteralsAreRequestText) {
    EXPECT_EQ(lumo::invokeJsFunction(R"({"moduleName":"hostcalc","funcName":"sum","args":[2,3]})"),
              json::parse(R"({"result":5,"success":true})"));
    EXPECT_EQ(lumo::invokeJsFunction(static_cast<const char*>(nullptr)),
              lumo::failResult(parseErrorOf("")));
}

TEST_F(HostEntry, TextThatIsNotJsonGivesTheParseError) {
    for (const std::string text : {"{", "", "not json", R"({"moduleName":"hostcalc"} trailing)"}) {
        json envelope = lumo::invokeJsFunction(text);
        EXPECT_EQ(envelope, lumo::failResult(parseErrorOf(text))) << text;
    }
}
