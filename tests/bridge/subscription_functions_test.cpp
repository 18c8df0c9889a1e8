// Subscription functions in containers, modules and the manager, and the asynchronous host
// entry point.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumo/bridge.hpp"
#include "settled_on_pool.hpp"
#include "support_manager.hpp"
#include "throws_with.hpp"
#include "within_bound.hpp"

using lumo::JsFunctionContainer;
using lumo::json;
using Subscription = lumo::subscription<json>;

namespace {

using namespace std::chrono_literals;

// The value a subscription resolves with, waited for with a bound.
json settledValue(Subscription sub) {
    // The handlers share ownership of the promise, so one that answers after the bound below still
    // finds it alive.
    auto result = std::make_shared<std::promise<json>>();
    sub.then([result](json value) { result->set_value(value); })
        .error([result](std::exception& reason) {
            // The handler knows the reason only as std::exception, and copying that would slice
            // off the real type and its text. The text is wrapped in a runtime_error, so callers
            // of this helper can check the message but not the original type.
            result->set_exception(std::make_exception_ptr(std::runtime_error(reason.what())));
        });
    sub.start();
    auto future = result->get_future();
    // A missed bound is recorded as a failure and gives null, so the test goes on instead of
    // hanging.
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "not settled within the bound";
        return json();
    }
    return future.get();
}

// Expects an array of at least two numbers, as at throws for a missing element: [2,3] gives 5.
json add(const json& args) {
    return args.at(0).get<int>() + args.at(1).get<int>();
}

}  // namespace

TEST(SubscriptionFunctions, RegistrationDispatchesOnTheReturnType) {
    JsFunctionContainer container("calc");
    EXPECT_TRUE(container.getSubscriptions().empty());

    // Covers the forms a callable can come in: lambdas with deduced and with stated return types,
    // a function pointer, and the two exact function types. The return type alone picks the table:
    // json goes to the functions, a subscription to the subscriptions.
    container.addFunction("plain", [](const json& args) { return args; })
        .addFunction("typed", [](const json&) -> json { return 1; })
        .addFunction("pointer", add)
        .addFunction("later", [](const json& args) { return later(args); })
        .addFunction("exactSync",
                     JsFunctionContainer::Function([](const json&) -> json { return 2; }))
        .addFunction("exactLater", JsFunctionContainer::SubscriptionFunction(
                                       [](const json&) { return Subscription(json(3)); }));
    for (const char* name : {"plain", "typed", "pointer", "exactSync"}) {
        EXPECT_EQ(container.getFunctions().count(name), 1u) << name;
        EXPECT_EQ(container.getSubscriptions().count(name), 0u) << name;
    }
    for (const char* name : {"later", "exactLater"}) {
        EXPECT_EQ(container.getSubscriptions().count(name), 1u) << name;
        EXPECT_EQ(container.getFunctions().count(name), 0u) << name;
        EXPECT_TRUE(container.contains(name)) << name;
    }
    // Registering one kind leaves the other kind of the same name alone.
    container.addFunction("plain", [](const json&) { return Subscription(json("async")); });
    EXPECT_EQ(container.getFunctions().count("plain"), 1u);
    EXPECT_EQ(container.getSubscriptions().count("plain"), 1u);
}

// The subscription function is registered last, yet both lookups find the synchronous one, so
// precedence does not depend on the order of registration.
TEST(SubscriptionFunctions, SynchronousEntryWinsEveryLookup) {
    JsFunctionContainer container("calc");
    container.addFunction("f", [](const json&) -> json { return "sync"; });
    container.addFunction("f", [](const json&) { return Subscription(json("async")); });
    EXPECT_EQ(container.invoke("f", json()), "sync");
    EXPECT_EQ(settledValue(container.subscription("f", json())), "sync");
}

// invoke hides whether a function is asynchronous: it starts the subscription and blocks until it
// settles. The calls run under withinBound because a subscription that never settles would block
// the test.
TEST(SubscriptionFunctions, InvokeWaitsForTheSubscription) {
    JsFunctionContainer container("calc");
    container.addFunction("answer", [](const json&) { return later(42); })
        .addFunction("fails", [](const json&) { return laterFailing("rejected later"); })
        .addFunction("throwsAtOnce", [](const json&) -> Subscription {
            throw std::invalid_argument("before any subscription");
        });
    EXPECT_EQ(withinBound([&] { return container.invoke("answer", json()); }), 42);
    EXPECT_EQ(withinBound([&] { return container.invoke("answer", "[1]"); }), 42);
    // Rejections reach invoke as the plain exception of the blocking wait, with their text.
    try {
        withinBound([&] { return container.invoke("fails", json()); });
        FAIL() << "no exception";
    } catch (const std::exception& error) {
        // typeid of the reference gives the dynamic type, so this asks for exactly PlainException,
        // where a catch clause would also accept a derived class.
        EXPECT_EQ(typeid(error), typeid(lumo::detail::PlainException));
        EXPECT_STREQ(error.what(), "rejected later");
    }
    // This exception is thrown while the function is being called, before there is a subscription
    // to reject, so it reaches the caller with its own type.
    EXPECT_TRUE(throwsWith<std::invalid_argument>([&] { container.invoke("throwsAtOnce", json()); },
                                                  "before any subscription"));
}

TEST(SubscriptionFunctions, SubscriptionOfASynchronousFunction) {
    JsFunctionContainer container("calc");
    int calls = 0;
    container.addFunction("sum", [&](const json& args) -> json {
        ++calls;
        return add(args);
    });
    container.addFunction("fails",
                          [](const json&) -> json { throw std::domain_error("sync failed"); });
    // The function runs within this call and its result, 5, is kept until start hands it to the
    // handlers.
    Subscription sub = container.subscription("sum", json::array({2, 3}));
    // Called at once, resolving when started.
    EXPECT_EQ(calls, 1);
    json seen;
    sub.then([&](json value) { seen = value; }).start();
    // Read right after start without waiting, as a result that is already there is delivered
    // within start, on the calling thread.
    EXPECT_EQ(seen, 5);
    // The synchronous function throws out of subscription itself, so the caller has to catch here
    // and gets no subscription with a rejection.
    EXPECT_TRUE(throwsWith<std::domain_error>([&] { container.subscription("fails", json()); },
                                              "sync failed"));
}

TEST(SubscriptionFunctions, SubscriptionOfASubscriptionFunctionIsNotStarted) {
    JsFunctionContainer container("calc");
    int starts = 0;
    json argument;
    container.addFunction("later", [&](const json& args) {
        argument = args;
        // Two steps are told apart here: the outer function runs when subscription is called and
        // records its argument, while this inner callback runs only on start and counts it.
        return Subscription([&starts](Subscription::ResolveCallback resolve, Subscription::Reject) {
            ++starts;
            resolve(json("done"));
        });
    });
    // Arguments given as text are parsed before the function sees them, so it receives an array of
    // two numbers.
    Subscription sub = container.subscription("later", "[1,2]");
    EXPECT_EQ(argument, json::array({1, 2}));
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(settledValue(sub), "done");
    EXPECT_EQ(starts, 1);
}

TEST(SubscriptionFunctions, LookupFailures) {
    JsFunctionContainer container("calc");
    EXPECT_TRUE(throwsWith<lumo::FunctionNotFoundException>(
        [&] { container.subscription("nosuch", json()); }, "Function 'calc.nosuch' not found"));
    // The text is parsed before the name is looked up, so bad JSON is reported even though the
    // function does not exist either.
    EXPECT_THROW(container.subscription("nosuch", std::string("not json")), json::parse_error);

    // An empty function object is accepted and counts as registered; it fails only when called,
    // with the standard library's exception for that.
    container.addFunction("empty", JsFunctionContainer::SubscriptionFunction());
    EXPECT_TRUE(container.contains("empty"));
    EXPECT_THROW(container.subscription("empty", json()), std::bad_function_call);
}

TEST(SubscriptionFunctions, CopyAndMoveCarryTheTable) {
    JsFunctionContainer source("calc");
    source.addFunction("later", [](const json&) { return Subscription(json(7)); });
    JsFunctionContainer copy(source);
    EXPECT_EQ(copy.invoke("later", json()), 7);
    JsFunctionContainer moved(std::move(source));
    EXPECT_EQ(moved.getSubscriptions().count("later"), 1u);
    // The move empties the source's table, while the copy made before it keeps its own entry.
    EXPECT_TRUE(source.getSubscriptions().empty());
    JsFunctionContainer assigned("other");
    assigned = copy;
    EXPECT_EQ(assigned.invoke("later", json()), 7);
}

TEST(SubscriptionFunctions, ModulesAndTheManager) {
    LocalManager manager;
    auto module =
        manager.createModule("calc")
            ->addJsonWrappedFunction("later", [](const json& args) { return later(args); })
            // A plain function goes where its return type says, as a lambda does.
            ->addJsonWrappedFunction("sum", add);
    // The chain ends in the module the manager holds, so what was registered along the way can be
    // found through the manager.
    ASSERT_EQ(module, manager.getModule("calc"));
    EXPECT_EQ(module->getSubscriptions().count("later"), 1u);
    EXPECT_EQ(module->getFunctions().count("sum"), 1u);

    // A request names module, function and arguments in one object. The overloads with separate
    // parameters do the same lookup, and invoke on the same request adds the blocking wait.
    const json request = {{"moduleName", "calc"}, {"funcName", "later"}, {"args", "x"}};
    EXPECT_EQ(settledValue(manager.subscription(request)), "x");
    EXPECT_EQ(settledValue(manager.subscription("calc", "sum", json::array({1, 2}))), 3);
    EXPECT_EQ(withinBound([&] { return manager.invoke(request); }), "x");

    // A malformed request or an unknown name throws from the manager's subscription call itself.
    // subscriptionToJsFunction, tested further down, turns such errors into failure envelopes
    // instead.
    EXPECT_TRUE(throwsWith<lumo::JsonFieldNotFoundException>(
        [&] {
            manager.subscription(json{{"moduleName", "calc"}});
        },
        "Wrong JSON argument format: Field 'funcName' not found"));
    EXPECT_THROW(manager.subscription("nosuch", "f", json()), lumo::ModuleNotFoundException);
    EXPECT_THROW(manager.subscription("calc", "nosuch", json()), lumo::FunctionNotFoundException);
}

// ---- subscriptionToJsFunction

namespace {

// Registers one function per outcome in the process-wide manager, where the host entry point looks
// modules up. Tests may add further functions to the same module, which is removed as a whole at
// the end of the suite.
class HostSubscriptions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lumo::JsModuleManager::getJsModuleManager()
            ->createModule("hostasync")
            ->addJsonWrappedFunction("later", [](const json& args) { return later(args); })
            ->addJsonWrappedFunction(
                "rejects", [](const json&) { return laterFailing("rejected on the pool"); })
            ->addJsonWrappedFunction("sum", [](const json& args) { return add(args); })
            ->addJsonWrappedFunction(
                "syncThrows", [](const json&) -> json { throw std::domain_error("at once"); })
            ->addJsonWrappedFunction("throwsInt", [](const json&) -> Subscription { throw 7; });
    }
    static void TearDownTestSuite() {
        lumo::JsModuleManager::getJsModuleManager()->removeModule("hostasync");
    }

    // Without args the request carries an explicit null. A braced list such as {2, 3} becomes a
    // JSON array.
    static json request(const char* funcName, json args = nullptr) {
        return {{"moduleName", "hostasync"}, {"funcName", funcName}, {"args", std::move(args)}};
    }
};

}  // namespace

// The host needs no error handler: rejections, exceptions thrown at once, thrown values that are
// no exceptions, and failed lookups all resolve with a failure envelope. A thrown int has no text
// to pass on, so it gets a fixed message.
TEST_F(HostSubscriptions, EveryOutcomeResolvesWithAnEnvelope) {
    struct Case {
        json request;
        json envelope;
    };
    const Case cases[] = {
        {request("later", "value"), json::parse(R"({"result":"value","success":true})")},
        {request("sum", {2, 3}), json::parse(R"({"result":5,"success":true})")},
        {request("rejects"), json::parse(R"({"message":"rejected on the pool","success":false})")},
        {request("syncThrows"), json::parse(R"({"message":"at once","success":false})")},
        {request("throwsInt"),
         json::parse(R"({"message":"unknown run-time error","success":false})")},
        {request("nosuch"),
         json::parse(R"({"message":"Function 'hostasync.nosuch' not found","success":false})")},
        {json{{"moduleName", "calc"}, {"funcName", "f"}},
         json::parse(R"({"message":"Module 'calc' not found","success":false})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        Subscription outer = lumo::subscriptionToJsFunction(c.request);
        bool rejected = false;
        outer.error([&](std::exception&) { rejected = true; });
        EXPECT_EQ(settledValue(outer), c.envelope);
        EXPECT_FALSE(rejected);
    }
}

// However its handlers take the envelope, each gets it whole, also when no handle is left as
// the pool answers.
TEST_F(HostSubscriptions, EveryHandlerGetsTheEnvelope) {
    // Collects envelopes from whichever thread a handler runs on. The mutex guards the vector, and
    // the condition variable wakes the test thread as each one arrives.
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<json> envelopes;
        void add(json envelope) {
            std::lock_guard<std::mutex> lock(mutex);
            envelopes.push_back(std::move(envelope));
            changed.notify_all();
        }
        // Returns a copy taken under the lock. After a timeout it returns what has arrived so far,
        // so the comparison fails and shows what is missing.
        std::vector<json> wait(std::size_t count) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 10s, [&] { return envelopes.size() >= count; });
            return envelopes;
        }
    };
    // Answers on the pool once `opened` is ready: after the test let go of its handle.
    const auto registerGated = [](std::shared_future<void> opened) {
        lumo::JsModuleManager::getJsModuleManager()
            ->getModule("hostasync")
            ->addJsonWrappedFunction("gated", [opened](const json& args) {
                return Subscription(
                    [opened, args](Subscription::ResolveCallback resolve, Subscription::Reject) {
                        // The wait for the gate happens on a pool thread and not in the start
                        // callback, so start returns while the answer is still pending. If the
                        // gate stays shut for ten seconds the task ends without resolving, and the
                        // pool thread is free again.
                        lumo::executor::asynchronous()->run([opened, args, resolve] {
                            if (opened.wait_for(10s) == std::future_status::ready) resolve(args);
                        });
                    });
            });
    };
    const json expected = {{"success", true}, {"result", "value"}};
    // Per handler: 'k' takes the envelope by value, 'r' by const reference.
    for (const char* order : {"kr", "krk", "rk", "kkr"}) {
        for (const char* funcName : {"gated", "later"}) {
            SCOPED_TRACE(std::string(order) + " " + funcName);
            // Shared with the handlers, which may still run on the pool after a failed wait has
            // let this round end.
            auto seen = std::make_shared<Seen>();
            std::promise<void> gate;
            // Registered again in each round, because a gate opens only once and the function has
            // to hold the future of the current one.
            registerGated(gate.get_future().share());
            Subscription outer = lumo::subscriptionToJsFunction(request(funcName, "value"));
            for (const char* use = order; *use != '\0'; ++use) {
                if (*use == 'k') {
                    outer.then([seen](json envelope) { seen->add(std::move(envelope)); });
                } else {
                    outer.then([seen](const json& envelope) { seen->add(envelope); });
                }
            }
            outer.start();
            // Drops the test's last handle while the gated answer is still pending, so the running
            // work alone has to keep the handlers alive. The gate opens only afterwards; the
            // function "later" does not wait for it.
            outer = Subscription();
            const std::size_t count = std::strlen(order);
            gate.set_value();
            // The wait ends at count or more envelopes, and the comparison then also rejects a
            // surplus one: "kkr" must give exactly three.
            EXPECT_EQ(seen->wait(count), std::vector<json>(count, expected));
        }
    }
}

TEST_F(HostSubscriptions, NothingIsReportedBeforeStart) {
    int starts = 0;
    lumo::JsModuleManager::getJsModuleManager()
        ->getModule("hostasync")
        ->addJsonWrappedFunction("counted", [&starts](const json&) {
            return Subscription(
                [&starts](Subscription::ResolveCallback resolve, Subscription::Reject) {
                    ++starts;
                    resolve(json(1));
                });
        });
    Subscription outer = lumo::subscriptionToJsFunction(request("counted"));
    // This request lacks funcName, but even that error is held back until start and then arrives
    // as an envelope through then.
    Subscription missing = lumo::subscriptionToJsFunction(json{{"moduleName", "calc"}});
    int reported = 0;
    outer.then([&](json) { ++reported; });
    missing.then([&](json) { ++reported; });
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(reported, 0);
    outer.start();
    missing.start();
    // Plain counters are enough, as both subscriptions settle within start on this thread. The
    // reported count of 2 is one success and one failure envelope.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(reported, 2);
}
