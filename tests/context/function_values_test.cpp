/*
 * Tests callables that travel as JSON objects made of a "$$type", a "context" text and an "id". A
 * lookup goes to the live context that the text names; failing that, to the hooks of the current
 * context; and with no current context it is refused. HostContext records its hook calls, which
 * lets the tests tell these paths apart. The current context is shared state that is pushed and
 * popped in pairs, so the tests set it through CurrentScope. The last tests send callables both
 * ways through a registered module and call host functions by name.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_context.hpp"
#include "lumo/bridge.hpp"
#include "lumo/context.hpp"
#include "throws_with.hpp"

using context_test::HostContext;
using context_test::idOf;
using lumo::JsCallingContext;
using lumo::json;
using Function = JsCallingContext::Function;
using SubscriptionFunction = JsCallingContext::SubscriptionFunction;
using HookCall = HostContext::HookCall;

namespace {

// Pushes a context as the host does around a call into native code.
class CurrentScope {
public:
    explicit CurrentScope(std::shared_ptr<JsCallingContext> context) {
        JsCallingContext::pushCurrent(std::move(context));
    }
    // Popping in the destructor keeps push and pop paired when a failed ASSERT returns early or an
    // exception passes through. Nested scopes must end in reverse order.
    ~CurrentScope() { JsCallingContext::popCurrent(); }
};

// A discarded context leaves the member out altogether, which is not the same as a null one. A
// discarded id is still stored, as a value that is no number.
json functionObject(const json& context, const json& id) {
    json object = {{"$$type", "function"}, {"id", id}};
    if (!context.is_discarded()) object["context"] = context;
    return object;
}

// Marks a member as absent. Null would not do, since it is a value that a member can really have.
const json noMember = json(json::value_t::discarded);

}  // namespace

TEST(FunctionValues, IsWrappedFunction) {
    struct Case {
        json value;
        bool wrapped;
    };
    // The id and the context need only be present: null passes for both, and further members do no
    // harm. The type must be exactly the string "function", so another case or a number fails.
    const Case cases[] = {
        {{{"$$type", "function"}, {"id", nullptr}, {"context", nullptr}}, true},
        {{{"$$type", "function"}, {"id", 1}, {"context", "x"}, {"more", 1}}, true},
        {{{"$$type", "function"}, {"id", 1}}, false},
        {{{"$$type", "function"}, {"context", "x"}}, false},
        {{{"$$type", "Function"}, {"id", 1}, {"context", "x"}}, false},
        {{{"$$type", 5}, {"id", 1}, {"context", "x"}}, false},
        {json::array({"$$type", "function"}), false},
        {json("function"), false},
        {json(), false},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(JsCallingContext::isWrappedFunction(entry.value), entry.wrapped)
            << entry.value.dump();
    }
}

TEST(FunctionValues, ReadingRefusesWhatIsNoFunctionObject) {
    auto live = HostContext::make();
    const std::string text = live->toString();
    struct Case {
        json value;
        bool withCurrent;
        const char* message;
    };
    // The checks run in the order type, context, id. Rows about the context run without a current
    // one, because its hooks would otherwise take the object instead of refusing it. The id 1e300
    // fits no unsigned, and converting such a double is undefined in C++, so it has to count as
    // missing. The strings with a NUL are given their length, as the constructor from a plain
    // literal would stop at the NUL; "ctxaddr:10", the NUL and "ab" make 13.
    const Case cases[] = {
        {{{"$$type", 5}, {"context", text}, {"id", 1}}, true, "Object is not a function"},
        {{{"context", text}, {"id", 1}}, true, "Object is not a function"},
        {json::array(), true, "Object is not a function"},
        {functionObject(text, "7"), true, "Missing function id"},
        {functionObject(text, noMember), true, "Missing function id"},
        {functionObject(text, 1e300), true, "Missing function id"},
        {functionObject(noMember, 1), false, "Invalid context id:"},
        {functionObject(42, 1), false, "Invalid context id:"},
        {functionObject("ctxaddr:10", 1), false, "Invalid context id:ctxaddr:10"},
        // The context is checked before the id.
        {functionObject("elsewhere", "7"), false, "Invalid context id:elsewhere"},
        // A NUL would end what() there; it is shown instead, and the rest of the text kept.
        {functionObject(std::string("ctxaddr:10\0ab", 13), 1), false,
         "Invalid context id:ctxaddr:10\\u0000ab"},
        {functionObject(std::string("\0", 1), 1), false, "Invalid context id:\\u0000"},
    };
    auto current = HostContext::make();
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.value.dump());
        // Held by pointer so that the push can depend on the row; it is popped at the end of each
        // round, before the next row.
        std::unique_ptr<CurrentScope> scope;
        if (entry.withCurrent) scope = std::make_unique<CurrentScope>(current);
        EXPECT_TRUE(throwsWith<std::invalid_argument>(
            [&] { JsCallingContext::getFunction(entry.value); }, entry.message));
        EXPECT_TRUE(throwsWith<std::invalid_argument>(
            [&] { JsCallingContext::getSubscriptionFunction(entry.value); }, entry.message));
        EXPECT_TRUE(throwsWith<std::invalid_argument>(
            [&] { JsCallingContext::removeFunction(entry.value); }, entry.message));
    }
    // The rows with a current context must fail before any hook is asked.
    EXPECT_TRUE(current->hookCalls.empty());
}

TEST(FunctionValues, IdsConvertAsTheJsonLibraryDoes) {
    auto context = HostContext::make();
    const unsigned id = idOf(context->addFunction([](const json&) { return json("found"); }));
    const std::string text = context->toString();
    // All three numbers convert to the same unsigned id. With id 1, 1.9 is cut to 1, and
    // 4294967297, which is 1 + 2^32, keeps its low 32 bits, again 1.
    for (const json& number : {json(id), json(id + 0.9), json(std::int64_t(id) + (1ll << 32))}) {
        SCOPED_TRACE(number.dump());
        Function found = JsCallingContext::getFunction(functionObject(text, number));
        ASSERT_TRUE(found);
        EXPECT_EQ(found(json()), "found");
    }
}

TEST(FunctionValues, ObjectsOfOtherIssuersGoToTheCurrentContextsHooks) {
    auto host = HostContext::make();
    host->hostFunctions[7] = [](const json& args) { return json("host saw " + args.dump()); };
    auto ended = HostContext::make();
    const std::string endedText = ended->toString();
    // Ended before the lookups, so its text names no live context and the object falls to the
    // current one.
    ended.reset();

    CurrentScope scope(host);
    EXPECT_EQ(JsCallingContext::getFunction(functionObject(noMember, 7))(json(1)), "host saw 1");
    ASSERT_TRUE(JsCallingContext::getSubscriptionFunction(functionObject("host:1", 7)));
    // The hook receives the converted id, 7 for 7.5, and so removes the host function found above;
    // the same lookup then gives an empty callable.
    JsCallingContext::removeFunction(functionObject(endedText, 7.5));
    EXPECT_FALSE(JsCallingContext::getFunction(functionObject(noMember, 7)));
    // A missing context reaches the hook as an empty text, while a text that names nothing live is
    // passed on unchanged.
    EXPECT_EQ(host->hookCalls, (std::vector<HookCall>{{"getFunction", "", 7},
                                                      {"getSubscriptionFunction", "host:1", 7},
                                                      {"removeFunction", endedText, 7},
                                                      {"getFunction", "", 7}}));
}

TEST(FunctionValues, LiveIssuerWinsOverTheCurrentContext) {
    auto issuer = HostContext::make();
    auto current = HostContext::make();
    const json object = issuer->addFunction([](const json&) { return json("issuer"); });
    CurrentScope scope(current);
    EXPECT_EQ(JsCallingContext::getFunction(object)(json()), "issuer");
    JsCallingContext::removeFunction(object);
    // The issuer is still alive, so a removed id ends the lookup with an empty callable and does
    // not move on to the current context.
    EXPECT_FALSE(JsCallingContext::getFunction(object));
    EXPECT_TRUE(current->hookCalls.empty());
}

TEST(FunctionValues, ConversionsNeedACurrentContext) {
    const Function fn = [](const json& args) { return args; };
    // Converting registers the callable with the current context, which supplies the text and the
    // id. Without one there is nowhere to register it.
    EXPECT_TRUE(throwsWith<std::logic_error>(
        [&] { json converted = fn; },
        "attempt to JSONify function outside of active calling context"));

    auto context = HostContext::make();
    CurrentScope scope(context);
    const json first = fn;
    const json second = fn;
    // Each conversion registers anew, even for the same callable. The ids are neighbours because
    // nothing else registers in between.
    EXPECT_EQ(idOf(second), idOf(first) + 1);
    EXPECT_EQ(first.at("context"), context->toString());

    auto back = first.get<Function>();
    EXPECT_EQ(back(json(3)), 3);
    JsCallingContext::removeFunction(first);
    // Reading back a removed callable gives an empty one and does not throw, since its context is
    // still alive.
    EXPECT_FALSE(first.get<Function>());

    const SubscriptionFunction later = [](const json& args) {
        return lumo::subscription<json>(args);
    };
    const json laterObject = later;
    json delivered;
    // Nothing is delivered until start(). The check after it relies on the value arriving before
    // start() returns.
    laterObject.get<SubscriptionFunction>()(json("later"))
        .then([&](json value) { delivered = value; })
        .start();
    EXPECT_EQ(delivered, "later");
}

// A native callable travels to the host inside a result and is called back later; a host
// function travels to native code inside arguments.
class FunctionRoundTrip : public ::testing::Test {
protected:
    // The module lives in the manager and not in the fixture, so TearDown() has to remove it
    // before the next test creates it again.
    void SetUp() override {
        lumo::JsModuleManager::getJsModuleManager()
            ->createModule("roundTrip")
            ->addJsonWrappedFunction("makeAdder",
                                     [](const json& args) {
                                         // Copied into the inner callable, which is called long
                                         // after these arguments are gone.
                                         const int base = args.get<int>();
                                         // Turning the Function into JSON registers it with the
                                         // current context, here the host that call() has pushed.
                                         // Outside such a call the conversion would throw.
                                         return json{{"add", Function([base](const json& more) {
                                                          return json(base + more.get<int>());
                                                      })}};
                                     })
            ->addJsonWrappedFunction("callTwice", [](const json& args) {
                // Resolved once, while the host is current, then called twice: the inner result
                // becomes the argument of the outer call.
                auto fn = args.at("fn").get<Function>();
                return fn(fn(args.at("value")));
            });
    }
    void TearDown() override {
        lumo::JsModuleManager::getJsModuleManager()->removeModule("roundTrip");
    }

    // The host is current just for the length of the call. Lookups that a test makes afterwards
    // have to succeed through the context text alone.
    json call(const std::string& function, const json& args) {
        CurrentScope scope(host);
        return lumo::invokeJsFunction(
            json{{"moduleName", "roundTrip"}, {"funcName", function}, {"args", args}});
    }

    std::shared_ptr<HostContext> host = HostContext::make();
};

TEST_F(FunctionRoundTrip, NativeCallableCalledBackByTheHost) {
    const json envelope = call("makeAdder", 40);
    // Asserted with the envelope printed, so that a failed call shows its content before "result"
    // is read.
    ASSERT_EQ(envelope.at("success"), true) << envelope.dump();
    const json adder = envelope.at("result").at("add");
    ASSERT_TRUE(JsCallingContext::isWrappedFunction(adder));
    EXPECT_EQ(adder.at("context"), host->toString());

    // Later, on another thread with nothing pushed: the text finds the context.
    std::thread([&] { EXPECT_EQ(JsCallingContext::getFunction(adder)(json(2)), 42); }).join();

    // Two different outcomes: while the host lives, a removed id gives an empty callable; once it
    // has ended, with nothing current, the lookup throws. Resetting the fixture's pointer ends the
    // host because neither the adder nor a pushed scope still owns it.
    JsCallingContext::removeFunction(adder);
    EXPECT_FALSE(JsCallingContext::getFunction(adder));
    host.reset();
    EXPECT_TRUE(throwsWith<std::invalid_argument>(
        [&] { JsCallingContext::getFunction(adder); },
        "Invalid context id:" + adder.at("context").get<std::string>()));
}

TEST_F(FunctionRoundTrip, HostFunctionCalledByNativeCode) {
    host->hostFunctions[9] = [](const json& value) { return json(value.get<int>() * 10); };
    const json envelope =
        call("callTwice", {{"fn", host->makeFunctionObject("js:9", 9)}, {"value", 3}});
    // The value 3 becomes 30 and then 300.
    EXPECT_EQ(envelope, (json{{"success", true}, {"result", 300}}));
    // One entry although the function ran twice: the hook serves the lookup, not the calls.
    EXPECT_EQ(host->hookCalls, (std::vector<HookCall>{{"getFunction", "js:9", 9}}));
}

TEST_F(FunctionRoundTrip, HostFunctionByNameThroughCaller) {
    host->namedHostFunctions["greet"] = [](const json& name) {
        return json("hello " + name.get<std::string>());
    };
    std::vector<json> outcomes;
    // Attaches both handlers and returns the subscription unstarted, so the caller chooses when it
    // runs. Values and error texts go into one list, which also shows their order.
    auto record = [&](lumo::subscription<json> later) {
        later.then([&](json value) { outcomes.push_back(value); })
            .error([&](std::exception& error) { outcomes.push_back(error.what()); });
        return later;
    };
    auto greeting = record(host->subscription("greet", "you"));
    EXPECT_TRUE(outcomes.empty());  // nothing is called before the start
    greeting.start();
    // An unknown name is reported to the error handler when the subscription runs; it does not
    // throw to the caller.
    record(host->subscription("absent", nullptr)).start();

    // The base class knows no host function.
    auto plain = std::make_shared<lumo::JsCallingContext>();
    record(plain->subscription("f", nullptr)).start();
    // The entries follow the order of the starts.
    EXPECT_EQ(outcomes, (std::vector<json>{"hello you", "no host function absent",
                                           "Function 'default.f' not found"}));
}
