#include <gtest/gtest.h>

#include <algorithm>

#include "lumo/bridge.hpp"
#include "throws_with.hpp"

using lumo::JsFunctionContainer;
using lumo::json;

namespace {

const json helpEntry = {
    {"signature", "JSON help (string name)"},
    {"description",
     "Returns JSON object in form {signature: '...', description: '...'} that contains "
     "information about the module function with the given 'name'.\n"
     "If there is no function with the given name in the module, returns an array of all "
     "documented functions whose name contains strign argument.\n"
     "If argument 'name' is empty, returns an array of such objects for all module's "
     "documented functions."}};

class Documentation : public ::testing::Test {
protected:
    Documentation() {
        calc.addFunctionDoc("sum", "int sum(int a, int b)", "adds");
        calc.addFunctionDoc("subtract", "int subtract(int a, int b)", "subtracts");
    }
    json sum() const { return {{"signature", "int sum(int a, int b)"}, {"description", "adds"}}; }

    JsFunctionContainer calc{"calc"};
};

json sorted(json entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

TEST(FreshContainerDocumentation, DocumentsHelp) {
    JsFunctionContainer container("c");
    EXPECT_EQ(container.getDocumentation("help"), helpEntry);
    EXPECT_EQ(container.getDocumentation(""), json::array({helpEntry}));
    EXPECT_EQ(container.getDocumentation("el"), json::array({helpEntry}));
    EXPECT_EQ(container.getDocumentation("xyz"), json::array());
}

TEST_F(Documentation, ExactNameThenSubstringThenAll) {
    EXPECT_EQ(calc.getDocumentation("sum"), sum());
    EXPECT_EQ(sorted(calc.getDocumentation("su")),
              sorted(json::array({sum(), calc.getDocumentation("subtract")})));
    EXPECT_EQ(calc.getDocumentation("").size(), 3u);
    EXPECT_EQ(calc.getDocumentation("Sum"), json::array());
}

TEST_F(Documentation, EntriesAreReplacedAndMayBeAnyValue) {
    calc.addFunctionDoc("sum", json("just text"));
    EXPECT_EQ(calc.getDocumentation("sum"), "just text");
    calc.addFunctionDoc("ghost", "g()", "no such function");
    EXPECT_FALSE(calc.contains("ghost"));
    EXPECT_EQ(calc.getDocumentation("ghost")["signature"], "g()");
}

TEST(DocumentationText, OnlyBackslashNBecomesALineEnd) {
    struct Case {
        const char* given;
        const char* stored;
    };
    const Case cases[] = {
        {"a\\nb", "a\nb"}, {"a\\tb", "a\\tb"}, {"\\n\\n", "\n\n"},
        {"\\\\n", "\\\n"}, {"end\\", "end\\"},
    };
    for (const auto& c : cases) {
        JsFunctionContainer container("c");
        container.addFunctionDoc("f", "f()", c.given);
        EXPECT_EQ(container.getDocumentation("f")["description"], c.stored) << c.given;
    }
}

TEST_F(Documentation, HelpAnswersThroughInvoke) {
    EXPECT_EQ(calc.invoke("help", json::array({"sum"})), sum());
    EXPECT_EQ(calc.invoke("help", json::array({""})).size(), 3u);
    EXPECT_EQ(calc.invoke("help", json::array({"sum", "ignored"})), sum());
    EXPECT_EQ(calc.invoke("help", std::string(R"(["sum"])")), sum());
}

TEST_F(Documentation, HelpRefusesBadArguments) {
    const std::string tooFew =
        "[json.exception.out_of_range.5101] too few arguments in function call, expected 1, "
        "supplied 0";
    EXPECT_TRUE(throwsWith<json::out_of_range>([&] { calc.invoke("help", json()); }, tooFew));
    EXPECT_TRUE(
        throwsWith<json::out_of_range>([&] { calc.invoke("help", json::array()); }, tooFew));
    EXPECT_TRUE(throwsWith<json::type_error>([&] { calc.invoke("help", json("sum")); },
                                             "[json.exception.type_error.304] cannot use at() "
                                             "with string"));
    EXPECT_TRUE(throwsWith<json::type_error>([&] { calc.invoke("help", json::array({5})); },
                                             "[json.exception.type_error.302] type must be "
                                             "string, but is number"));
}

TEST_F(Documentation, ReplacingHelpKeepsItsEntry) {
    calc.addFunction("help", [](const json&) -> json { return "own help"; });
    EXPECT_EQ(calc.invoke("help", json()), "own help");
    EXPECT_EQ(calc.getDocumentation("help"), helpEntry);
}
