// Values that the bridge hands on: no copy where the bridge could move them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../log/allocation_counter.hpp"
#include "lumo/bridge.hpp"
#include "lumo/typed.hpp"
#include "within_bound.hpp"

using lumo::json;
using Subscription = lumo::subscription<json>;

namespace {

// At 65536 characters the string lives on the heap, so moving the value keeps its buffer and
// copying it makes a new one. The buffer address therefore tells a move from a copy.
json bigValue() {
    return json{{"text", std::string(1 << 16, 'v')}};
}

// get_ref gives a reference into the value, so the pointer is that of the stored string and not of
// a temporary. It throws if the member text is missing. The tests only compare the address, so it
// may outlast the value.
const char* bufferOf(const json& value) {
    return value.at("text").get_ref<const std::string&>().data();
}

// Where the function's own copy of its arguments lives.
const char* copied = nullptr;

// The functions go into the process-wide manager because subscriptionToJsFunction looks modules up
// there. They are registered once for the suite and removed after it, so that later tests do not
// find them.
class BridgeValues : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lumo::JsModuleManager::getJsModuleManager()
            ->createModule("values")
            ->addJsonWrappedFunction("echo",
                                     [](const json& args) {
                                         // This is the one copy the function needs, as it may not
                                         // move from a const reference. Returning the local hands
                                         // over the same buffer.
                                         json result = args;
                                         copied = bufferOf(result);
                                         return result;
                                     })
            ->addJsonWrappedFunction("echoLater", [](const json& args) {
                // The copy is shared because it has to survive this call: first the start callback
                // holds it, then the pool task.
                auto result = std::make_shared<json>(args);
                copied = bufferOf(*result);
                return Subscription(
                    [result](Subscription::ResolveCallback resolve, Subscription::Reject) {
                        // Resolving moves the value out on the pool thread, which leaves the
                        // shared copy without its text. The subscription is therefore good for one
                        // start.
                        lumo::executor::asynchronous()
                            ->subscription([result, resolve] { resolve(std::move(*result)); })
                            .start();
                    });
            });
    }
    static void TearDownTestSuite() {
        lumo::JsModuleManager::getJsModuleManager()->removeModule("values");
    }
};

}  // namespace

// A json(const json&) function must copy its arguments to return them; the two subscriptions
// of the asynchronous entry point add no copy of their own.
TEST_F(BridgeValues, AsynchronousEntryCopiesNoMoreThanTheFunction) {
    struct Consumer {
        const char* name;
        // The buffer of the result as the consumer saw it.
        std::function<const char*(Subscription)> take;
    };
    const std::vector<Consumer> consumers = {
        {"blocking wait",
         [](Subscription sub) {
             const json envelope = withinBound([&] { return sub.get(); });
             return bufferOf(envelope.at("result"));
         }},
        {"reading handler",
         [](Subscription sub) {
             // The promise carries the address from the thread that answers to the test thread,
             // and it is set only once the handler has read the envelope.
             auto seen = std::make_shared<std::promise<const char*>>();
             sub.then([seen](const json& envelope) {
                 seen->set_value(bufferOf(envelope.at("result")));
             });
             sub.start();
             return withinBound([&] { return seen->get_future().get(); });
         }},
    };
    const json args = bigValue();
    for (const char* function : {"echo", "echoLater"}) {
        for (const Consumer& consumer : consumers) {
            SCOPED_TRACE(std::string(function) + ", " + consumer.name);
            // Cleared in each round, so that an address from the round before cannot pass for this
            // one.
            copied = nullptr;
            const json request = {{"moduleName", "values"}, {"funcName", function}, {"args", args}};
            const char* seen = consumer.take(lumo::subscriptionToJsFunction(request));
            EXPECT_NE(copied, bufferOf(args));
            // Equal addresses show that the string the function copied was moved into the envelope
            // and on to the consumer. A copy made on the way, while the original still existed,
            // would have a different address.
            EXPECT_EQ(seen, copied);
        }
    }
}

// Where the bridge owns the parsed request, a function taking its arguments by value gets them
// moved: it saves the deep copy that a json(const json&) function makes.
TEST(MovedArguments, ReachAFunctionTakingThemByValue) {
    if (!logtest::AllocationCounter::available()) GTEST_SKIP() << "operator new not replaceable";
    auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("moved");
    module->addJsonWrappedFunction("byValue", [](json args) { return args; })
        ->addJsonWrappedFunction("byReference", [](const json& args) { return args; });
    json args = json::object();
    constexpr int members = 1000;
    // Each of the 1000 members needs a map node of its own, so one deep copy stands out clearly
    // from the few allocations of the call itself.
    for (int index = 0; index < members; ++index) {
        args["member" + std::to_string(index)] = std::string(40, 'm');
    }
    // Passing the arguments as text makes the bridge parse them, so the parsed value is its own
    // and free to be moved.
    const std::string argsText = args.dump();
    auto requestText = [&](const char* function) {
        return json{{"moduleName", "moved"}, {"funcName", function}, {"args", args}}.dump();
    };

    struct EntryPoint {
        const char* name;
        std::function<json(const char* function)> call;
    };
    // Every entry takes text, either the whole request or only the arguments. What a call
    // allocates besides, such as building the request or copying the result out of the envelope,
    // occurs for both functions and cancels out in the comparison.
    const std::vector<EntryPoint> entries = {
        {"invokeJsFunction",
         [&](const char* function) {
             return lumo::invokeJsFunction(requestText(function)).at("result");
         }},
        {"manager, request text",
         [&](const char* function) {
             return lumo::JsModuleManager::getJsModuleManager()->invoke(requestText(function));
         }},
        {"manager, argument text",
         [&](const char* function) {
             return lumo::JsModuleManager::getJsModuleManager()->invoke("moved", function,
                                                                        argsText);
         }},
        {"container invoke",
         [&](const char* function) { return module->invoke(function, argsText); }},
        {"container subscription",
         [&](const char* function) { return module->subscription(function, argsText).get(); }},
    };
    for (const EntryPoint& entry : entries) {
        SCOPED_TRACE(entry.name);
        int allocations[2] = {};
        const char* functions[2] = {"byValue", "byReference"};
        for (int which = 0; which < 2; ++which) {
            // Declared outside the counted block, so that the result can be compared after the
            // counter is gone.
            json result;
            {
                logtest::AllocationCounter counter;
                result = entry.call(functions[which]);
                allocations[which] = counter.count();
            }
            EXPECT_EQ(result, args) << functions[which];
        }
        // A deep copy allocates at least once per member.
        EXPECT_LE(allocations[0] + members, allocations[1])
            << "by value " << allocations[0] << ", by reference " << allocations[1];
    }

    // A value it does not own, the bridge copies for a function that takes it by value.
    EXPECT_EQ(module->invoke("byValue", args), args);
    // The by-value function worked on a copy, so the caller's object still has all its members.
    EXPECT_EQ(args.size(), std::size_t(members));
    lumo::JsModuleManager::getJsModuleManager()->removeModule("moved");
}

TEST(MovedArguments, ReachATypedParameterTakingItsElementByValue) {
    if (!logtest::AllocationCounter::available()) GTEST_SKIP() << "operator new not replaceable";
    auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("movedTyped");
    // With two parameters, each is filled from its own element of the argument array: value from
    // the first, the int from the second.
    module->addTypedFunction("byValue", [](json value, int) { return value; })
        ->addTypedFunction("byReference", [](const json& value, int) { return value; });
    json element = json::object();
    constexpr int members = 1000;
    for (int index = 0; index < members; ++index) {
        element["member" + std::to_string(index)] = std::string(40, 'm');
    }
    int allocations[2] = {};
    const char* functions[2] = {"byValue", "byReference"};
    for (int which = 0; which < 2; ++which) {
        // The request text is built before the counter starts, so only parsing, the call and the
        // envelope are counted.
        const std::string request = json{
            {"moduleName", "movedTyped"},
            {"funcName", functions[which]},
            {"args",
             json::array({element, 1})}}.dump();
        json envelope;
        {
            logtest::AllocationCounter counter;
            envelope = lumo::invokeJsFunction(request);
            allocations[which] = counter.count();
        }
        // successResult takes its argument by move, so it gets a copy and element stays whole for
        // the next round.
        EXPECT_EQ(envelope, lumo::successResult(json(element))) << functions[which];
    }
    EXPECT_LE(allocations[0] + members, allocations[1])
        << "by value " << allocations[0] << ", by reference " << allocations[1];

    // From a value the caller keeps, the element is copied and the caller's value stays whole.
    const json args = json::array({element, 2});
    // args is const and belongs to the test, so here the by-value parameter has to be filled by a
    // copy. The check after it confirms that the element was not emptied.
    EXPECT_EQ(module->invoke("byValue", args), element);
    EXPECT_EQ(args[0], element);
    lumo::JsModuleManager::getJsModuleManager()->removeModule("movedTyped");
}
