#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumo/util.hpp"

namespace {

// Names and values are UTF-8; on Windows they go through the wide environment.
std::optional<std::string> currentValue(const std::string& name) {
#if defined(_WIN32)
    if (const wchar_t* value = _wgetenv(lumo::toWString(name).c_str())) {
        return lumo::toString(value);
    }
#else
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
#endif
    return std::nullopt;
}

// Sets or unsets an environment variable for one test and restores it afterwards.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), previous_(currentValue(name_)) {
        set(value);
    }
    ~ScopedVariable() { set(previous_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<std::string>& value) {
#if defined(_WIN32)
        _wputenv_s(lumo::toWString(name_).c_str(), lumo::toWString(value.value_or("")).c_str());
#else
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
#endif
    }

    std::string name_;
    std::optional<std::string> previous_;
};

TEST(StandardVariablePattern, IsDollarBraceWordBrace) {
    EXPECT_EQ(lumo::standardVariablePattern, R"(\$\{(\w+)\})");
}

// Shows a case by its inputs when it fails.
template <typename... Fields>
void printFields(std::ostream* os, const Fields&... fields) {
    ((*os << ::testing::PrintToString(fields) << ' '), ...);
}

struct EnvCase {
    std::string text;
    std::string expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) {
    printFields(os, c.text);
}

class ReplaceWithEnvTest : public ::testing::TestWithParam<EnvCase> {
protected:
    ScopedVariable home_{"LUMO_TEST_HOME", "/home/ann"};
    ScopedVariable a_{"LUMO_TEST_A", "${LUMO_TEST_B}"};
    ScopedVariable b_{"LUMO_TEST_B", "x"};
    ScopedVariable open_{"LUMO_TEST_OPEN", "${"};
    ScopedVariable empty_{"LUMO_TEST_EMPTY", ""};
    ScopedVariable notSet_{"LUMO_TEST_NOT_SET", std::nullopt};
};

TEST_P(ReplaceWithEnvTest, SubstitutesEnvironmentVariables) {
    const auto& c = GetParam();
    EXPECT_EQ(lumo::replaceWithEnv(c.text), c.expected);
    EXPECT_EQ(lumo::replaceWithEnv(c.text, lumo::standardVariablePattern), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ReplaceWithEnvTest,
    ::testing::Values(EnvCase{"${LUMO_TEST_HOME}/logs", "/home/ann/logs"},
                      EnvCase{"${LUMO_TEST_NOT_SET}/x", "/x"}, EnvCase{"${LUMO_TEST_EMPTY}y", "y"},
                      EnvCase{"no reference", "no reference"},
                      EnvCase{"$LUMO_TEST_HOME", "$LUMO_TEST_HOME"},
                      EnvCase{"${LUMO-TEST}", "${LUMO-TEST}"}, EnvCase{"${}", "${}"},
                      EnvCase{"${LUMO_TEST_A}", "x"},
                      EnvCase{"${LUMO_TEST_B}-${LUMO_TEST_A}-${LUMO_TEST_B}", "x-x-x"},
                      // A value may open a reference that the text goes on to close.
                      EnvCase{"${LUMO_TEST_OPEN}LUMO_TEST_B}", "x"}));

TEST(ReplaceWithEnv, ReferenceToAnItselfReferringVariableThrows) {
    ScopedVariable loop{"LUMO_TEST_LOOP", "<${LUMO_TEST_LOOP}>"};
    try {
        lumo::replaceWithEnv("${LUMO_TEST_LOOP}");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "replaceWithEnv: variable 'LUMO_TEST_LOOP' refers to itself");
    }
}

// Names and values beyond ASCII, which Windows's ANSI code page would turn into other
// characters or question marks. An envelope holding the result must serialise, which only
// valid UTF-8 does.
TEST(ReplaceWithEnv, NamesAndValuesAreUtf8) {
    const std::pair<std::string, std::string> variables[] = {
        {"LUMO_TEST_UTF8", "caf\u00e9"},
        {"LUMO_TEST_UTF8", "\u65e5\u672c\u8a9e \U0001F600"},
        {"LUMO_TEST_UTF8", "C:\\Users\\\u00c5sa\\\u00e9t\u00e9"},
        {"LUMO_TEST_\u00e9\u65e5", "named beyond ASCII"},
    };
    for (const auto& [name, value] : variables) {
        SCOPED_TRACE(name + "=" + value);
        ScopedVariable variable{name, value};
        // A name beyond ASCII needs a pattern of its own: \w is ASCII only.
        const std::string result = lumo::replaceWithEnv("<%" + name + "%>", "%([^%]+)%");
        EXPECT_EQ(result, "<" + value + ">");
        EXPECT_NO_THROW(nlohmann::json(result).dump());
    }
    ScopedVariable ascii{"LUMO_TEST_UTF8", "caf\u00e9"};
    EXPECT_EQ(lumo::replaceWithEnv("${LUMO_TEST_UTF8}"), "caf\u00e9");
}

#if defined(_WIN32)
// Windows values are UTF-16 that need not be valid: a lone surrogate becomes U+FFFD.
TEST(ReplaceWithEnv, LoneSurrogateOfAWindowsValueBecomesTheReplacementCharacter) {
    ScopedVariable restore{"LUMO_TEST_UTF8", std::nullopt};
    const wchar_t value[] = {L'a', wchar_t(0xD800), L'b', wchar_t(0xDC00), 0};
    ASSERT_TRUE(SetEnvironmentVariableW(L"LUMO_TEST_UTF8", value));
    EXPECT_EQ(lumo::replaceWithEnv("${LUMO_TEST_UTF8}"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    SetEnvironmentVariableW(L"LUMO_TEST_UTF8", nullptr);
}
#endif

using Values = std::map<std::string, std::string>;

// Looks names up in a table, recording every name it is asked for. It gives up after far more
// calls than any case needs, so that a substitution that fails to stop fails the test instead.
struct TableLookup {
    Values values;
    std::vector<std::string> asked;

    std::function<std::string(const char*)> function() {
        return [this](const char* name) {
            if (asked.size() == 5000) throw std::runtime_error("lookup called too often");
            asked.emplace_back(name);
            const auto found = values.find(name);
            return found == values.end() ? std::string() : found->second;
        };
    }
};

struct LookupCase {
    std::string text;
    Values values;
    std::string pattern;
    std::string expected;
    std::vector<std::string> asked;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    printFields(os, c.text, c.pattern);
}

class ReplaceWithLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ReplaceWithLookupTest, SearchesAgainFromTheStartAfterEveryReplacement) {
    const auto& c = GetParam();
    TableLookup lookup{c.values, {}};
    EXPECT_EQ(lumo::replaceWithEnv(c.text, lookup.function(), c.pattern), c.expected);
    EXPECT_EQ(lookup.asked, c.asked);
}

const std::string standard = lumo::standardVariablePattern;

INSTANTIATE_TEST_SUITE_P(
    Environment, ReplaceWithLookupTest,
    ::testing::Values(
        LookupCase{"${A}", {{"A", "${B}"}, {"B", "x"}}, standard, "x", {"A", "B"}},
        LookupCase{"${B}${A}", {{"A", "${B}"}, {"B", "x"}}, standard, "xx", {"B", "A", "B"}},
        // Siblings may use the same variable; only an ancestor counts as self-reference.
        LookupCase{"${A}",
                   {{"A", "${B}${B}"}, {"B", "${C}"}, {"C", "c"}},
                   standard,
                   "cc",
                   {"A", "B", "C", "B", "C"}},
        // The second match spans A's value and the original text, so it is no self-reference.
        LookupCase{"${A}}", {{"A", "${A"}}, standard, "${A", {"A", "A"}},
        LookupCase{"${B${B}", {{"B", "}"}}, standard, "}", {"B", "B"}},
        LookupCase{"${A}${B}", {{"A", "${"}, {"B", "A}"}}, standard, "${", {"A", "B", "A"}},
        // Values are inserted as they are, not as regular-expression replacement formats.
        LookupCase{"${A}", {{"A", "$1$&$$"}}, standard, "$1$&$$", {"A"}},
        LookupCase{"no match", {}, standard, "no match", {}},
        LookupCase{
            "%A% and %B%", {{"A", "1"}, {"B", "%A%"}}, "%(\\w+)%", "1 and 1", {"A", "B", "A"}},
        // Without a group 1 the lookup is asked for the empty name.
        LookupCase{"a-b", {{"", "+"}}, "-", "a+b", {""}},
        // Empty matches that end.
        LookupCase{"ab", {{"", "c"}}, "^(?!cc)", "ccab", {"", ""}},
        LookupCase{"b", {{"", "a"}}, "(?=b)|aab", "a", {"", "", ""}}));

TEST(ReplaceWithLookup, EmptyLookupThrowsBadFunctionCallOnlyWhenSomethingMatches) {
    const std::function<std::string(const char*)> empty;
    EXPECT_EQ(lumo::replaceWithEnv("plain", empty), "plain");
    EXPECT_THROW(lumo::replaceWithEnv("${A}", empty), std::bad_function_call);
}

TEST(ReplaceWithLookup, InvalidPatternThrowsRegexError) {
    EXPECT_THROW(lumo::replaceWithEnv(
                     "text", [](const char*) { return std::string(); }, "("),
                 std::regex_error);
}

struct EndlessCase {
    std::string text;
    Values values;
    std::string pattern;
    std::string message;
};

void PrintTo(const EndlessCase& c, std::ostream* os) {
    printFields(os, c.text, c.pattern);
}

class EndlessSubstitutionTest : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessSubstitutionTest, Throws) {
    const auto& c = GetParam();
    TableLookup lookup{c.values, {}};
    try {
        lumo::replaceWithEnv(c.text, lookup.function(), c.pattern);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message.c_str());
    }
}

const std::string nestedTooDeep =
    "replaceWithEnv: values nested deeper than 1000 levels, the substitution would never end";

INSTANTIATE_TEST_SUITE_P(
    Environment, EndlessSubstitutionTest,
    ::testing::Values(
        EndlessCase{
            "${A}", {{"A", "x${A}"}}, standard, "replaceWithEnv: variable 'A' refers to itself"},
        EndlessCase{"<${A}>",
                    {{"A", "${B}"}, {"B", "${C}"}, {"C", "(${A})"}},
                    standard,
                    "replaceWithEnv: variable 'A' refers to itself"},
        EndlessCase{"${A}${A}",
                    {{"A", "${B}"}, {"B", "${B}!"}},
                    standard,
                    "replaceWithEnv: variable 'B' refers to itself"},
        EndlessCase{"${A}",
                    {{"A", "${A}"}},
                    standard,
                    "replaceWithEnv: replacing '${A}' by '${A}' leaves the text unchanged, the "
                    "substitution would never end"},
        EndlessCase{"abc",
                    {},
                    "x*",
                    "replaceWithEnv: replacing '' by '' leaves the text unchanged, the "
                    "substitution would never end"},
        // Values that keep combining with each other into new references, without any of
        // them holding a reference of its own: the text comes back every second step, or
        // grows by "${" every second step.
        EndlessCase{"${A}B}", {{"A", "${${"}, {"B", "A}B}"}}, standard, nestedTooDeep},
        EndlessCase{"${A}B}", {{"A", "${${${"}, {"B", "A}B}"}}, standard, nestedTooDeep},
        // Empty matches that would insert forever, at the start, the end and in the middle.
        EndlessCase{"", {{"", "b"}}, "(a*)", nestedTooDeep},
        EndlessCase{"abc", {{"", "x"}}, "$", nestedTooDeep},
        EndlessCase{"b", {{"", "a"}}, "(?=b)", nestedTooDeep},
        // An insertion at an empty match that the next step removes again.
        EndlessCase{"b",
                    {{"b", "x"}},
                    "(?=(b))|x",
                    "replaceWithEnv: more than 1000 empty matches, the substitution would never "
                    "end"}));

// Every value refers to a new name: level n holds ${Ln+1}, and the last level holds "end".
std::function<std::string(const char*)> chainOf(int levels) {
    return [levels](const char* name) {
        const int level = std::stoi(name + 1);
        return level < levels ? "${L" + std::to_string(level + 1) + "}" : std::string("end");
    };
}

TEST(ReplaceWithLookup, NestingIsLimitedToOneThousandLevels) {
    EXPECT_EQ(lumo::replaceWithEnv("${L1}", chainOf(1000)), "end");
    try {
        lumo::replaceWithEnv("${L1}", chainOf(1001));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), nestedTooDeep);
    }
}

// The standard pattern is scanned without the regular-expression engine; a pattern that
// means the same but is spelled differently goes through the engine, and both must agree.
TEST(ReplaceWithLookup, StandardPatternScanAgreesWithTheEngine) {
    const Values values = {{"A", "${B}"}, {"B", "x"}, {"OPEN", "${"}, {"C", "B}"}, {"_1", "one"}};
    const std::string spelledOut = R"(\$\{([A-Za-z0-9_]+)\})";
    for (const std::string text :
         {"${A}", "${A}${B}", "$${A}}", "${${A}}", "${OPEN}B}", "${OPEN}${C}", "${}", "${ A}",
          "${_1}${_2}", "${A", "$ {A}", "{A}", "${a-b}", "${\xC3\xA9}", "x${B}y${B}z"}) {
        TableLookup standardLookup{values, {}};
        TableLookup engineLookup{values, {}};
        EXPECT_EQ(lumo::replaceWithEnv(text, standardLookup.function()),
                  lumo::replaceWithEnv(text, engineLookup.function(), spelledOut))
            << text;
        EXPECT_EQ(standardLookup.asked, engineLookup.asked) << text;
    }
}

// The engine recurses once per character it matches; this much outside text overflowed it.
TEST(ReplaceWithLookup, LongNamesDoNotExhaustTheStack) {
    const std::string name(1000000, 'n');
    EXPECT_EQ(lumo::replaceWithEnv("<${" + name + "}>", [](const char*) { return "v"; }), "<v>");
}

// The result, or the text of what was thrown.
std::string outcome(const std::function<std::string()>& substitute) {
    try {
        return "= " + substitute();
    } catch (const std::exception& error) {
        return std::string("! ") + error.what();
    }
}

// The one pass that the standard pattern takes must give what the search from the start gives,
// also where values form new references with the text around them (and the pass hands over to
// that search): texts made of pieces that can join, values that can too.
TEST(ReplaceWithLookup, OnePassAgreesWithTheSearchFromTheStart) {
    const std::vector<std::string> pieces = {"${A}", "${B}", "$", "{", "}", "x", "A", "${", "{A}"};
    const std::vector<Values> tables = {
        {{"A", "v"}, {"B", "/w/"}},
        {{"A", ""}, {"B", "x"}},
        {{"A", "$"}, {"B", "{A}"}},
        {{"A", "}"}, {"B", "${"}},
        {{"A", "B"}, {"B", "A}"}},
        {{"A", "${B}"}, {"B", "${A}"}},
        {{"A", "${A}"}},
        {{"A", "x-y"}, {"B", "A"}},
    };
    const std::string spelledOut = R"(\$\{([A-Za-z0-9_]+)\})";
    // Every sequence of up to four pieces.
    std::vector<std::pair<std::string, int>> texts = {{"", 0}};
    for (std::size_t next = 0; next < texts.size(); ++next) {
        if (texts[next].second == 4) continue;
        for (const std::string& piece : pieces) {
            texts.emplace_back(texts[next].first + piece, texts[next].second + 1);
        }
    }
    for (const Values& values : tables) {
        for (const auto& entry : texts) {
            const std::string& text = entry.first;
            TableLookup onePass{values, {}};
            TableLookup engine{values, {}};
            ASSERT_EQ(
                outcome([&] { return lumo::replaceWithEnv(text, onePass.function()); }),
                outcome([&] { return lumo::replaceWithEnv(text, engine.function(), spelledOut); }))
                << text << " with A=" << values.begin()->second;
            ASSERT_EQ(onePass.asked, engine.asked) << text;
        }
    }
}

// Took seconds when every replacement searched the whole text again.
TEST(ReplaceWithLookup, ManyReferencesTakeOnePass) {
    std::string text;
    std::string expected;
    for (int i = 0; i < 200000; ++i) {
        text += "${V}/";
        expected += "value/";
    }
    EXPECT_EQ(lumo::replaceWithEnv(text, [](const char*) { return "value"; }), expected);
}

}  // namespace
