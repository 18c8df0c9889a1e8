// What a hostile or careless host may send: values nested without end, exceptions of any type,
// bytes that are not UTF-8, NUL characters in names. Every entry point still answers an
// envelope that the host can serialise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumo/bridge.hpp"
#include "settled_on_pool.hpp"
#include "within_bound.hpp"

using lumo::json;
using Subscription = lumo::subscription<json>;

namespace {

using namespace std::chrono_literals;

const char* const module = "hostile";

// The envelope subscriptionToJsFunction resolves with, waited for with a bound.
json envelopeOf(const json& request) {
    auto answered = std::make_shared<std::promise<json>>();
    auto envelope = answered->get_future();
    lumo::subscriptionToJsFunction(request)
        .then([answered](json value) { answered->set_value(std::move(value)); })
        .error([answered](std::exception&) { answered->set_value("rejected"); })
        .start();
    if (envelope.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no envelope within the bound";
        return json();
    }
    return envelope.get();
}

// Every entry point with the request as text and as a value.
std::vector<json> envelopesFor(const std::string& text) {
    const json value = json::parse(text);
    return {withinBound([&] { return lumo::invokeJsFunction(text); }),
            withinBound([&] { return lumo::invokeJsFunction(value); }), envelopeOf(value)};
}

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// A request whose arguments nest `levels` deep, the request object included.
std::string deepRequest(const char* funcName, std::size_t levels) {
    return std::string(R"({"moduleName":"hostile","funcName":")") + funcName + R"(","args":)" +
           nested(levels - 1) + "}";
}

struct Foreign {};

// A starter that throws one of three kinds of exception.
using Thrower = std::function<void()>;
const std::vector<std::pair<std::string, Thrower>> throwers = {
    {"int", [] { throw 42; }},
    {"foreign class", [] { throw Foreign(); }},
    {"std::exception", [] { throw std::runtime_error("standard failure"); }},
};

std::string expectedText(const std::string& kind) {
    return kind == "std::exception" ? "standard failure" : "unknown run-time error";
}

// Where the starter runs: on the starting thread, on the pool through the asynchronous start,
// or as work of the asynchronous executor.
enum class Where { startingThread, asyncStart, executorWork };

Subscription throwing(const Thrower& thrower, Where where) {
    switch (where) {
        case Where::startingThread:
            return Subscription(
                [thrower](Subscription::ResolveCallback, Subscription::Reject) { thrower(); });
        case Where::asyncStart:
            return Subscription(
                [thrower](Subscription::ResolveCallback, Subscription::Reject) { thrower(); },
                true);
        case Where::executorWork:
            break;
    }
    return Subscription([thrower](Subscription::ResolveCallback, Subscription::Reject reject) {
        lumo::executor::asynchronous()->subscription(thrower).error(reject).start();
    });
}

class HostileHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto hostile = lumo::JsModuleManager::getJsModuleManager()->createModule(module);
        hostile->addJsonWrappedFunction("echo", [](const json& args) { return args; });
        // Captures its arguments and answers from the pool.
        hostile->addJsonWrappedFunction("echoLater", [](const json& args) { return later(args); });
        hostile->addJsonWrappedFunction("echoNow",
                                        [](const json& args) { return Subscription(args); });
    }
    static void TearDownTestSuite() {
        lumo::JsModuleManager::getJsModuleManager()->removeModule(module);
    }
    void TearDown() override { lumo::setMaxRequestDepth(1000); }
};

const std::vector<const char*> echoes = {"echo", "echoLater", "echoNow"};

}  // namespace

TEST_F(HostileHost, DeepValuesAreRefusedByEveryEntryPoint) {
    ASSERT_EQ(lumo::maxRequestDepth(), 1000u);
    const json refused = lumo::failResult("JSON value nested deeper than 1000 levels");
    for (std::size_t levels : {std::size_t{1001}, std::size_t{100000}, std::size_t{1000000}}) {
        for (const char* funcName : echoes) {
            for (const json& envelope : envelopesFor(deepRequest(funcName, levels))) {
                EXPECT_EQ(envelope, refused) << funcName << " at " << levels << " levels";
            }
        }
    }
}

TEST_F(HostileHost, ValuesAtTheLimitPassEveryEntryPoint) {
    json args = json::parse(deepRequest("echo", 1000))["args"];
    const json expected = lumo::successResult(std::move(args));
    for (const char* funcName : echoes) {
        for (const json& envelope : envelopesFor(deepRequest(funcName, 1000))) {
            EXPECT_TRUE(envelope == expected) << funcName;
            EXPECT_NO_THROW((void)envelope.dump()) << funcName;
        }
    }
}

TEST_F(HostileHost, DeepArgumentTextIsRefusedByTheContainer) {
    auto hostile = lumo::JsModuleManager::getJsModuleManager()->getModule(module);
    const std::string args = nested(100000);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { (void)hostile->invoke("echo", args); },
             [&] { (void)hostile->subscription("echo", args); },
             [&] {
                 (void)lumo::JsModuleManager::getJsModuleManager()->invoke(module, "echo", args);
             },
         }) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const lumo::JsException& error) {
            EXPECT_STREQ(error.what(), "JSON value nested deeper than 1000 levels");
        }
    }
}

TEST_F(HostileHost, TheLimitIsASetting) {
    lumo::setMaxRequestDepth(10);
    EXPECT_EQ(lumo::maxRequestDepth(), 10u);
    const json refused = lumo::failResult("JSON value nested deeper than 10 levels");
    for (const json& envelope : envelopesFor(deepRequest("echoLater", 11))) {
        EXPECT_EQ(envelope, refused);
    }
    for (const json& envelope : envelopesFor(deepRequest("echoLater", 10))) {
        EXPECT_EQ(envelope["success"], true);
    }
    // A deep member that is not the arguments counts as well.
    const std::string deepName =
        R"({"moduleName":"hostile","funcName":"echo","x":)" + nested(10) + "}";
    for (const json& envelope : envelopesFor(deepName)) EXPECT_EQ(envelope, refused);
}

TEST_F(HostileHost, ForeignExceptionsRejectWhereverTheWorkRuns) {
    for (const auto& entry : throwers) {
        const std::string& kind = entry.first;
        const Thrower& thrower = entry.second;
        for (Where where : {Where::startingThread, Where::asyncStart, Where::executorWork}) {
            const std::string text = expectedText(kind);
            const auto label = kind + " / " + std::to_string(static_cast<int>(where));

            try {
                withinBound([&] { return throwing(thrower, where).get(); });
                ADD_FAILURE() << label << ": get returned";
            } catch (const std::exception& error) {
                EXPECT_EQ(error.what(), text) << label;
            } catch (...) {
                ADD_FAILURE() << label << ": get threw something else";
            }

            auto hostile = lumo::JsModuleManager::getJsModuleManager()->getModule(module);
            hostile->addJsonWrappedFunction(
                "throws", [thrower, where](const json&) { return throwing(thrower, where); });
            const json request = {{"moduleName", module}, {"funcName", "throws"}};
            EXPECT_EQ(withinBound([&] { return lumo::invokeJsFunction(request); }),
                      lumo::failResult(text))
                << label;
            EXPECT_EQ(envelopeOf(request), lumo::failResult(text)) << label;
        }
    }
}

TEST_F(HostileHost, EnvelopesAreValidUtf8) {
    const std::string replacement = "\xEF\xBF\xBD";
    // Request texts that are not UTF-8: the parse error quotes the bytes.
    for (const std::string& text :
         {std::string("\xFF"), std::string("\"\xE2\x82\""), std::string("\"\xED\xA0\x80\""),
          std::string("\"\\ud800\""), std::string(R"({"moduleName":"\xC3)")}) {
        const json envelope = lumo::invokeJsFunction(text);
        EXPECT_EQ(envelope["success"], false);
        EXPECT_NO_THROW((void)envelope.dump())
            << envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // Names that are not UTF-8 keep the rest of their text.
    const json badModule = {{"moduleName", "caf\xC3\xA9\xFF"}, {"funcName", "f"}};
    const json badFunction = {{"moduleName", module}, {"funcName", "\xE2\x82x"}};
    const json moduleMissing =
        lumo::failResult("Module 'caf\xC3\xA9" + replacement + "' not found");
    const json functionMissing =
        lumo::failResult("Function 'hostile." + replacement + "x' not found");
    EXPECT_EQ(lumo::invokeJsFunction(badModule), moduleMissing);
    EXPECT_EQ(envelopeOf(badModule), moduleMissing);
    EXPECT_EQ(lumo::invokeJsFunction(badFunction), functionMissing);
    EXPECT_EQ(envelopeOf(badFunction), functionMissing);
    EXPECT_NO_THROW((void)moduleMissing.dump());
}

TEST(FailureMessages, InvalidBytesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        {"\xFF", r},
        {"a\xE2\x82", "a" + r},  // cut sequence: one replacement
        {"\xE2\x82z", r + "z"},
        {"\xED\xA0\x80", r + r + r},          // a surrogate is no sequence at all
        {"\xC0\xAF", r + r},                  // overlong
        {"\xE0\x80\x80", r + r + r},          // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xF0\x9F\x98x", r + "x"},
        {"\x80\x80", r + r},
        {std::string("a\0b\xFF", 4), std::string("a\0b", 3) + r},
    };
    for (const auto& [message, expected] : cases) {
        const json envelope = lumo::failResult(message);
        EXPECT_EQ(envelope["message"], expected) << json(expected).dump();
        EXPECT_NO_THROW((void)envelope.dump());
        EXPECT_EQ(lumo::failResult(message.c_str())["message"],
                  expected.substr(0, expected.find('\0')));
        EXPECT_EQ(lumo::failResult(std::runtime_error(message))["message"],
                  expected.substr(0, expected.find('\0')));
    }
}

TEST_F(HostileHost, NulCharactersInNamesAreShown) {
    const json request = {{"moduleName", std::string("echo\0x", 6)}, {"funcName", "f"}};
    const json expected = lumo::failResult("Module 'echo\\u0000x' not found");
    EXPECT_EQ(lumo::invokeJsFunction(request), expected);
    EXPECT_EQ(lumo::invokeJsFunction(request.dump()), expected);
    EXPECT_EQ(envelopeOf(request), expected);
    const json function = {{"moduleName", module}, {"funcName", std::string("f\0g", 3)}};
    EXPECT_EQ(lumo::invokeJsFunction(function),
              lumo::failResult("Function 'hostile.f\\u0000g' not found"));
    EXPECT_STREQ(lumo::JsonFieldNotFoundException(std::string("a\0b", 3)).what(),
                 "Wrong JSON argument format: Field 'a\\u0000b' not found");
}
