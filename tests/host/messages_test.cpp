// What a connection answers to each kind of message, well-formed or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit_module.hpp"
#include "lumo/lumo.hpp"
#include "peer.hpp"

using lumo::json;

namespace {

struct Dog {
    std::string speak() { return "woof"; }
};

// deep(2) is "[[]]": as many nested arrays as levels, at two bytes each.
std::string deep(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// An envelope without a message counts as an empty text, so it fails the check instead of
// throwing.
bool contains(const json& envelope, const std::string& text) {
    return envelope.value("message", std::string()).find(text) != std::string::npos;
}

}  // namespace

TEST(ConnectionMessages, HelloNamesTheContextsAndLimits) {
    // The limits are, in order, message bytes, depth and calls in flight. A depth of 0 asks for
    // the library's own maximum, which is why the hello is expected to report maxRequestDepth().
    Peer peer({1000, 0, 7});
    EXPECT_EQ(peer.hello["protocol"], 1);
    EXPECT_EQ(peer.hello["context"], peer.connection->context()->toString());
    EXPECT_EQ(peer.hello["peer"], peer.connection->peerText());
    EXPECT_EQ(peer.hello["limits"], json({{"maxMessageBytes", 1000},
                                          {"maxDepth", lumo::maxRequestDepth()},
                                          {"maxCallsInFlight", 7}}));
    // Both texts must differ between connections, since they decide whose function objects are
    // honoured.
    Peer other;
    EXPECT_NE(other.hello["peer"], peer.hello["peer"]);
    EXPECT_NE(other.hello["context"], peer.hello["context"]);
}

TEST(ConnectionMessages, CallsAndQueriesAnswerWithEnvelopes) {
    kit::registerOnce();
    Peer peer;
    auto dogs = std::make_shared<lumo::JsTypedClass<Dog>>();
    dogs->method("speak", &Dog::speak);
    // The object is added to this connection's context, where "callObject" finds it by the name
    // "rex".
    peer.connection->context()->addObject(
        "rex", std::make_shared<lumo::JsTypedObject<Dog>>(dogs, std::make_shared<Dog>()));
    // The result is a function object issued by this connection, used by the cases below. The id
    // 100 stays clear of the ids that the loop counts up from 1.
    json adder = peer.call(100, "kit", "adder", {10})["result"];

    // With both envelope and failure null, a case asks only for success; this suits the listings,
    // whose content is checked after the loop.
    struct Case {
        const char* name;
        json message;
        json envelope;        // exact, when not null
        const char* failure;  // part of the failure message, when set
    };
    // The forged cases carry a well-formed function object whose context this connection did not
    // issue; they must fail with a refusal before anything is called. The "no id" case has the
    // right context, so it gets past that check and fails on the lookup instead.
    const std::vector<Case> cases = {
        {"sync function",
         {{"type", "call"}, {"moduleName", "kit"}, {"funcName", "sum"}, {"args", {1, 2}}},
         {{"success", true}, {"result", 3.0}},
         nullptr},
        {"subscription function",
         {{"type", "call"}, {"moduleName", "kit"}, {"funcName", "later"}, {"args", {"x", 5}}},
         {{"success", true}, {"result", "x"}},
         nullptr},
        {"unknown module",
         {{"type", "call"}, {"moduleName", "nope"}, {"funcName", "f"}},
         nullptr,
         "nope"},
        {"unknown function",
         {{"type", "call"}, {"moduleName", "kit"}, {"funcName", "nope"}},
         nullptr,
         "nope"},
        {"object method",
         {{"type", "callObject"},
          {"objName", "rex"},
          {"funcName", "speak"},
          {"args", json::array()}},
         {{"success", true}, {"result", "woof"}},
         nullptr},
        {"unknown object",
         {{"type", "callObject"}, {"objName", "tom"}, {"funcName", "speak"}},
         nullptr,
         "tom"},
        {"object without name",
         {{"type", "callObject"}, {"funcName", "speak"}},
         nullptr,
         "objName"},
        {"native function",
         {{"type", "callFunction"}, {"function", adder}, {"args", {5}}},
         {{"success", true}, {"result", 15.0}},
         nullptr},
        {"native function of no id",
         {{"type", "callFunction"},
          {"function", {{"$$type", "function"}, {"context", adder["context"]}, {"id", 999999}}},
          {"args", {5}}},
         nullptr,
         "No function"},
        {"callFunction without function",
         {{"type", "callFunction"}, {"args", {5}}},
         nullptr,
         "function object"},
        {"client function as callFunction",
         {{"type", "callFunction"}, {"function", peer.clientFunction(1)}},
         nullptr,
         "refused"},
        {"forged context in arguments",
         {{"type", "call"},
          {"moduleName", "kit"},
          {"funcName", "callSync"},
          {"args",
           {{{"$$type", "function"}, {"context", "ctxaddr:0000000000001234"}, {"id", 1}}, 1}}},
         nullptr,
         "refused"},
        {"forged peer text",
         {{"type", "call"},
          {"moduleName", "kit"},
          {"funcName", "callSync"},
          {"args", {{{"$$type", "function"}, {"context", "peer:0"}, {"id", 1}}, 1}}},
         nullptr,
         "refused"},
        {"forged callFunction",
         {{"type", "callFunction"},
          {"function", {{"$$type", "function"}, {"context", "ctxaddr:1"}, {"id", 1}}}},
         nullptr,
         "refused"},
        {"modules", {{"type", "modules"}}, nullptr, nullptr},
        {"functions", {{"type", "functions"}}, nullptr, nullptr},
        {"type information", {{"type", "typeInformation"}}, nullptr, nullptr},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json message = c.message;
        // Each case has its own id, so one case's answer cannot be taken for another's.
        message["id"] = ++id;
        peer.send(message);
        // Waits for the answer, so the cases run one after another.
        const json envelope = peer.result(id)["envelope"];
        if (!c.envelope.is_null()) {
            EXPECT_EQ(envelope, c.envelope);
        } else if (c.failure) {
            EXPECT_EQ(envelope["success"], false) << envelope;
            EXPECT_TRUE(contains(envelope, c.failure)) << envelope;
        } else {
            EXPECT_EQ(envelope["success"], true) << envelope;
        }
    }

    peer.send({{"type", "modules"}, {"id", 50}});
    json modules = peer.result(50)["envelope"]["result"];
    // Other modules may be listed as well, so the test asks for sorted order and for "kit" among
    // them, not for an exact list.
    EXPECT_TRUE(std::is_sorted(modules.begin(), modules.end()));
    EXPECT_NE(std::find(modules.begin(), modules.end(), "kit"), modules.end());
    peer.send({{"type", "functions"}, {"id", 51}});
    json functions = peer.result(51)["envelope"]["result"]["kit"];
    // The flag follows what the function returns: "sum" gives a plain value, "later" a
    // subscription.
    EXPECT_EQ(functions["sum"]["async"], false);
    EXPECT_EQ(functions["later"]["async"], true);
    EXPECT_FALSE(functions.contains("help"));
}

TEST(ConnectionMessages, UnreadableMessagesGetErrorsAndTheConnectionGoesOn) {
    kit::registerOnce();
    // At most 200 bytes and 50 levels, small enough for short texts to cross either limit.
    Peer peer({200, 50, 1024});
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The message object is itself one level, so 50 arrays inside it make 51 and exceed the limit
    // of 50. That text stays under 200 bytes, so it is the depth that gets it refused. The
    // oversized one holds 200 letters before its other members are counted.
    const std::vector<Case> cases = {
        {"not JSON", "{\"type\": ", "malformed"},
        {"trailing text", "{\"type\": \"modules\", \"id\": 1} x", "malformed"},
        {"not an object", "[1, 2]", "object with a string member"},
        {"no type", "{\"id\": 1}", "object with a string member"},
        {"type not a string", "{\"type\": 5}", "object with a string member"},
        {"unknown type", "{\"type\": \"launch\", \"id\": 1}", "unknown message type"},
        {"call without id", "{\"type\": \"call\", \"moduleName\": \"kit\", \"funcName\": \"sum\"}",
         "\"id\""},
        {"negative id", "{\"type\": \"modules\", \"id\": -1}", "\"id\""},
        {"oversized",
         "{\"type\": \"call\", \"id\": 1, \"args\": \"" + std::string(200, 'x') + "\"}",
         "exceeds the limit of 200"},
        {"too deep", "{\"type\": \"call\", \"id\": 1, \"args\": " + deep(50) + "}",
         "deeper than 50"},
        {"release of no function", "{\"type\": \"release\", \"function\": 3}", "function object"},
        {"release of a foreign one",
         "{\"type\": \"release\", \"function\": {\"$$type\": \"function\", \"context\": "
         "\"ctxaddr:1\", \"id\": 1}}",
         "refused"},
        {"return without envelope", "{\"type\": \"return\", \"id\": 1}", "envelope"},
    };
    // All the texts go to the same connection, so each case also shows that the one before did not
    // end it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.sendText(c.text);
        // These failures come as "error" messages, not as results, since a text may have no usable
        // id to answer to.
        const json error = peer.error();
        EXPECT_NE(error.value("message", std::string()).find(c.error), std::string::npos) << error;
    }
    // Just within the depth limit is read.
    peer.sendText(
        "{\"type\": \"call\", \"id\": 7, \"moduleName\": \"kit\", \"funcName\": \"nope\", "
        "\"args\": " +
        deep(49) + "}");
    // The object and 49 arrays make exactly 50 levels. A result for id 7, not an error message,
    // shows that the text was read; the call fails because kit has no function "nope".
    EXPECT_EQ(peer.result(7)["envelope"]["success"], false);
    EXPECT_EQ(peer.call(8, "kit", "sum", {2, 3})["result"], 5.0);
}

TEST(ConnectionMessages, CancelAnswersTheCallAsCancelled) {
    kit::registerOnce();
    Peer peer;
    // The counter is shared by all tests in the process, so only the difference counts.
    const int before = kit::cancellations.load();
    peer.send({{"type", "call"}, {"id", 1}, {"moduleName", "kit"}, {"funcName", "forever"}});
    // The call has to be seen waiting first; otherwise the cancel would prove nothing.
    EXPECT_TRUE(peer.none([](const json& m) { return m["type"] == "result"; },
                          std::chrono::milliseconds(50)));
    peer.send({{"type", "cancel"}, {"id", 1}});
    EXPECT_EQ(peer.result(1)["envelope"],
              json({{"success", false}, {"message", "execution cancelled"}}));
    // Read straight after the answer, so native work must have seen its rejection by the time the
    // client gets the result.
    EXPECT_EQ(kit::cancellations.load(), before + 1);
    // A call no longer in flight, or never made: nothing to answer.
    peer.send({{"type", "cancel"}, {"id", 1}});
    peer.send({{"type", "cancel"}, {"id", 77}});
    // This match accepts every message, so an error in reply to either cancel would fail the test
    // too.
    EXPECT_TRUE(peer.none([](const json&) { return true; }, std::chrono::milliseconds(50)));
}

TEST(ConnectionMessages, BeyondTheInFlightLimitCallsFailAndLaterOnesRun) {
    kit::registerOnce();
    // 16u << 20 is 16 MiB, the depth is left to the library, and two calls may be in flight. The
    // two "forever" calls fill both places.
    Peer peer({16u << 20, 0, 2});
    for (int id : {1, 2})
        peer.send({{"type", "call"}, {"id", id}, {"moduleName", "kit"}, {"funcName", "forever"}});
    // Refused although "sum" would finish at once: the limit is applied before the call runs.
    json refused = peer.call(3, "kit", "sum", {1, 1});
    EXPECT_EQ(refused["success"], false);
    EXPECT_TRUE(contains(refused, "too many calls in flight")) << refused;
    // The same id as a call in flight is refused too, and the original still answers.
    peer.send({{"type", "cancel"}, {"id", 1}});
    // Waiting for this answer makes sure a place is free, so that the next refusal is due to the
    // repeated id and not to the limit.
    peer.result(1);
    peer.send({{"type", "call"},
               {"id", 2},
               {"moduleName", "kit"},
               {"funcName", "sum"},
               {"args", {1, 1}}});
    // Id 2 gets two answers: this refusal and, after its cancel, the original's. Each result()
    // takes one message out, so the last check below reads the second.
    EXPECT_TRUE(contains(peer.result(2)["envelope"], "already in flight"));
    EXPECT_EQ(peer.call(4, "kit", "sum", {1, 1})["result"], 2.0);
    peer.send({{"type", "cancel"}, {"id", 2}});
    EXPECT_EQ(peer.result(2)["envelope"]["message"], "execution cancelled");
}

TEST(ConnectionMessages, AnotherConnectionsFunctionObjectsAreRefused) {
    kit::registerOnce();
    Peer first;
    Peer second;
    json adder = first.call(1, "kit", "adder", {1})["result"];
    // Asserted, because the checks that follow read the object's context.
    ASSERT_TRUE(lumo::JsCallingContext::isWrappedFunction(adder));
    EXPECT_EQ(adder["context"], first.hello["context"]);

    second.send({{"type", "callFunction"}, {"id", 2}, {"function", adder}, {"args", {1}}});
    json envelope = second.result(2)["envelope"];
    EXPECT_TRUE(contains(envelope, "refused")) << envelope;
    // The refusal names the foreign context it was given.
    EXPECT_TRUE(contains(envelope, adder["context"].get<std::string>())) << envelope;
    // Inside arguments, also the other connection's client functions.
    for (const json& foreign : {adder, first.clientFunction(1)}) {
        // The id 3 can be used twice because the first call has been answered by then. The first
        // connection never handed out client function 1; the context alone gets it refused.
        envelope = second.call(3, "kit", "callSync", {foreign, 1});
        EXPECT_TRUE(contains(envelope, "refused")) << envelope;
    }
    // Its own connection still takes it.
    first.send({{"type", "callFunction"}, {"id", 4}, {"function", adder}, {"args", {1}}});
    // The adder was made with 1, so 1 gives 2, and the refusals on the other connection have not
    // harmed it.
    EXPECT_EQ(first.result(4)["envelope"]["result"], 2.0);
}
