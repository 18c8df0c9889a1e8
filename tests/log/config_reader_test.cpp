/*
 * Checks what the configuration parser takes from a JSON text, what it ignores and what it
 * refuses. The describe functions turn a parsed configuration into one line of text, so a whole
 * result is compared with one expected string. The tests then cover three groups: texts that yield
 * settings, texts that hold no JSON value and must throw, and nesting deep enough to overrun a
 * recursive parser.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "log/config.hpp"

namespace {

using lumo::detail::LogConfig;
using lumo::detail::LogLevelSettings;
using lumo::detail::parseLogConfig;

std::string describe(const LogLevelSettings& settings) {
    static const char* const words[] = {"error", "warning", "info",  "debug", "function",
                                        "todo",  "trace",   "slot7", "slot8", "slot9"};
    std::string result;
    for (int slot = 0; slot < LogArea::levelSlots; ++slot) {
        if (const auto value = settings.levels[slot]) {
            result += std::string(result.empty() ? "" : " ") + words[slot] + "=" +
                      (*value ? "true" : "false");
        }
    }
    return result.empty() ? "-" : result;
}

// "output | default levels | 'area'{levels} ...", with "-" for what is not set.
std::string describe(const LogConfig& config) {
    std::string areas;
    for (const auto& area : config.areas) {
        areas += std::string(areas.empty() ? "" : " ") + "'" + area.area + "'{" +
                 describe(area.settings) + "}";
    }
    // An output that is set but empty prints as nothing, not as "-", which is why one expected
    // text begins with a space.
    return config.output.value_or("-") + " | " + describe(config.defaults) + " | " +
           (areas.empty() ? "-" : areas);
}

TEST(ParseLogConfig, ReadsWhatTheTextNames) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"output": "stderr", "error": true, "warning": true, "info": false,
            "areas": [{"area": "ZAF App", "debug": true, "function": true}]})",
         "stderr | error=true warning=true info=false | 'ZAF App'{debug=true function=true}"},
        {"{}", "- | - | -"},
        {R"({"error": true, "warning": false, "info": true, "debug": false, "function": true,
            "trace": false, "todo": true})",
         "- | error=true warning=false info=true debug=false function=true todo=true trace=false "
         "| -"},
        // A byte order mark is accepted; what follows the first value is not examined.
        {"\xEF\xBB\xBF{\"info\": true}", "- | info=true | -"},
        {R"({"info": true} and then some text)", "- | info=true | -"},
        {R"({"info": true}{"debug": true})", "- | info=true | -"},
        {R"({"info": true}])", "- | info=true | -"},
        // Values of another type and names in another case are ignored.
        {R"({"output": 5, "error": "true", "warning": 1, "info": null, "debug": [true],
            "function": false, "Info": true, "OUTPUT": "x", "Areas": [{"area": "A"}],
            "stdout": "stdout"})",
         "- | function=false | -"},
        {R"({"output": "STDOUT"})", "STDOUT | - | -"},
        {R"({"output": ""})", " | - | -"},
        // Only objects with a string "area" are per-area settings; an area without levels is
        // kept, and two entries for one name are both kept in order.
        {R"({"areas": [1, "Net", [], null, {"area": 5, "debug": true}, {"debug": true},
                       {"area": "Net", "error": "yes", "todo": true},
                       {"area": "Net", "todo": false, "areas": [{"area": "Inner"}]},
                       {"area": ""}]})",
         "- | - | 'Net'{todo=true} 'Net'{todo=false} ''{-}"},
        {R"({"areas": {"area": "Net", "debug": true}})", "- | - | -"},
        {R"({"areas": "Net", "trace": true})", "- | trace=true | -"},
        // A value that is not an object is read but names nothing.
        {"42", "- | - | -"},
        {"123abc", "- | - | -"},
        {R"([{"info": true}])", "- | - | -"},
        {R"("text")", "- | - | -"},
        {"null", "- | - | -"},
    };
    for (const auto& [text, expected] : cases) {
        // The parser must not throw for these texts, even where the value is a number or an array:
        // such a value simply leaves all settings unset.
        EXPECT_EQ(describe(parseLogConfig(text)), expected) << text;
    }
}

// Whitespace or a byte order mark alone is no value, and neither is a mark cut short after two
// bytes. Comments and single quotes are not JSON. A closing bracket is refused here as the first
// character, though the same bracket after a complete value is ignored.
TEST(ParseLogConfig, RefusesTextsWithoutAJsonValue) {
    const std::string texts[] = {
        "",  "   \n",          "{",        R"({"error": tru)",  "\xEF\xBB\xBF", "\xEF\xBB{}",
        "]", "// comment\n{}", "{'a': 1}", "\xFF\xFE{\"a\": 1}"};
    for (const std::string& text : texts) {
        EXPECT_THROW(parseLogConfig(text), nlohmann::json::parse_error) << text;
    }
}

TEST(ParseLogConfig, DeeplyNestedValuesDoNotExhaustTheStack) {
    constexpr std::size_t depth = 200000;
    // 200000 opening and as many closing brackets make a well-formed array. It sits under a name
    // the parser does not use, so skipping a value must not take a stack frame per level either.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(describe(parseLogConfig(R"({"info": true, "x": )" + nested + "}")),
              "- | info=true | -");
    // Without the closing brackets the same depth must end in an ordinary parse error, not in a
    // crash.
    EXPECT_THROW(parseLogConfig(std::string(depth, '[')), nlohmann::json::parse_error);
}

}  // namespace
