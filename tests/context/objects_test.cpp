// Native objects as the host sees them: requests dispatched through a class, its methods and
// its bases, answered with result envelopes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumo/bridge.hpp"
#include "lumo/context.hpp"
#include "settle_within.hpp"
#include "settled_on_pool.hpp"
#include "within_bound.hpp"

using lumo::json;
using Subscription = lumo::subscription<json>;

namespace {

using namespace std::chrono_literals;

// What a subscription settled with by the time start() returned.
Outcome settledOnStart(Subscription sub) {
    // Both callbacks share ownership of the Outcome, so a subscription that settles after this
    // function has returned still writes to live memory. The caller gets a copy taken at the
    // moment start() returned and does not see such a late result.
    auto seen = std::make_shared<Outcome>();
    // The handlers are attached before start(), because a subscription may settle inside that
    // call.
    sub.then([seen](json value) {
           *seen = {true, std::move(value), ""};
       })
        .error([seen](std::exception& reason) {
            *seen = {true, json(), reason.what()};
        });
    sub.start();
    return *seen;
}

// The methods of one native type T; bases are classes of types that T derives from.
template <class T>
class NativeClass : public lumo::__implementation::JsClass {
public:
    NativeClass& sync(const std::string& name, std::function<json(T&, const json&)> fn) {
        // The library hands instances over as void*. The cast back is valid because the
        // dispatchers below pass the result of as(), which is already a T*.
        addMethod(name, Method([fn](void* self, const json& args) {
                      return fn(*static_cast<T*>(self), args);
                  }));
        return *this;
    }
    // A name may be registered both here and through sync(). The fixture does so with `both`, and
    // its synchronous version is the one that answers.
    NativeClass& async(const std::string& name, std::function<Subscription(T&, const json&)> fn) {
        addMethod(name, SubscriptionMethod([fn](void* self, const json& args) {
                      return fn(*static_cast<T*>(self), args);
                  }));
        return *this;
    }
    // Without `listed` the base answers calls but its class is not handed over.
    template <class Base>
    NativeClass& inherit(const std::shared_ptr<NativeClass<Base>>& base, bool listed = true) {
        // The two dispatchers take a T instance and convert it to Base before the lookup. They
        // capture the base class by raw pointer, so whoever inherits with `listed` false has to
        // keep that base alive for as long as calls can arrive, as the test with `hidden` does by
        // holding it in a local.
        addBaseClass(base->template invoker<T>(), base->template subscriber<T>(),
                     listed ? base : nullptr);
        return *this;
    }

    // Dispatchers for instances of Derived, seen as T.
    template <class Derived = T>
    InvokeDispatcher invoker() {
        // Captures the class itself and not a copy of its methods, so a method added after an
        // object was built is still found. The dispatcher must not be called once the class is
        // gone.
        return [this](json& result, void* instance, const std::string& name, const json& args) {
            return invokeIfExists(result, as<Derived>(instance), name, args);
        };
    }
    template <class Derived = T>
    SubscriptionDispatcher subscriber() {
        return [this](Subscription& result, void* instance, const std::string& name,
                      const json& args) {
            return invokeIfExists(result, as<Derived>(instance), name, args);
        };
    }

private:
    template <class Derived>
    static T* as(void* instance) {
        // The cast takes two steps because a void* may be cast back only to the type it was made
        // from. The second step then adjusts the address: in a Player the Recorder part lies
        // behind the Device part, so casting the void* straight to Recorder* would read the
        // device's label as `takes`.
        return static_cast<T*>(static_cast<Derived*>(instance));
    }
};

template <class T>
class NativeObject : public lumo::JsObject {
public:
    // The void* that reaches the dispatchers comes from a shared_ptr<T>, which matches invoker()
    // and subscriber() with their default Derived = T. A class built for a base of T would need
    // the base dispatchers set up by inherit() instead.
    NativeObject(std::shared_ptr<T> instance, const std::shared_ptr<NativeClass<T>>& jsClass)
        : JsObject(jsClass->invoker(), jsClass->subscriber(), jsClass),
          instance(std::move(instance)) {}

    // Returns a share of the ownership, so a caller that holds the result keeps the instance alive
    // even if letGo() runs meanwhile. After letGo() the result is null.
    std::shared_ptr<void> getInstance() override { return instance; }
    void letGo() { instance.reset(); }

private:
    std::shared_ptr<T> instance;
};

// No class and no dispatchers.
class BareObject : public lumo::JsObject {
public:
    // Both dispatchers are empty std::function objects, and calling one throws
    // std::bad_function_call.
    BareObject() : JsObject({}, {}, nullptr) {}
    std::shared_ptr<void> getInstance() override { return nullptr; }
};

// Native types: a player is a device that records as well.
struct Device {
    std::string label{"lamp"};
};
struct Recorder {
    int takes = 0;
};
// Two bases with data of their own put the Recorder part at a different address from the Player,
// so the inherited `status` and `record` exercise the pointer adjustment in as().
struct Player : Device, Recorder {
    int calls = 0;
};

class Objects : public ::testing::Test {
protected:
    Objects() {
        powerClass->sync("power", [](Device&, const json&) -> json { return "on"; });
        // `status` exists in both the device and the recorder class. The order of the inherit()
        // calls on playerClass decides which one answers, so swapping them would turn "device
        // lamp" into "recorder 0".
        deviceClass
            ->sync("status", [](Device& d, const json&) -> json { return "device " + d.label; })
            .sync("describe", [](Device&, const json&) -> json { return "device"; })
            .inherit(powerClass);
        recorderClass
            ->sync("status",
                   [](Recorder& r, const json&) -> json {
                       return "recorder " + std::to_string(r.takes);
                   })
            .async("record", [](Recorder& r, const json&) { return later(++r.takes); });
        // The failures differ in kind. `fail` throws a std::exception whose text can be reported,
        // `odd` throws an int that carries no text, `rejects` returns a subscription that fails
        // later, and `throwsEarly` throws before there is a subscription at all.
        playerClass->sync("echo", [](Player&, const json& args) { return args; })
            .sync("three", [](Player&, const json&) -> json { return 3; })
            .sync("describe", [](Player&, const json&) -> json { return "player"; })
            .sync("count", [](Player& p, const json&) -> json { return ++p.calls; })
            .sync("fail",
                  [](Player&, const json&) -> json { throw std::runtime_error("bad input"); })
            .sync("odd", [](Player&, const json&) -> json { throw 7; })
            .async("later", [](Player&, const json& args) { return later(args); })
            .async("rejects", [](Player&, const json&) { return laterFailing("rejected later"); })
            .async("throwsEarly",
                   [](Player&, const json&) -> Subscription {
                       throw std::invalid_argument("no subscription");
                   })
            .sync("both", [](Player&, const json&) -> json { return "sync"; })
            .async("both", [](Player&, const json&) { return later("async"); })
            .inherit(deviceClass)
            .inherit(recorderClass);
        object = std::make_shared<NativeObject<Player>>(instance, playerClass);
    }

    std::shared_ptr<NativeClass<Device>> powerClass = std::make_shared<NativeClass<Device>>();
    std::shared_ptr<NativeClass<Device>> deviceClass = std::make_shared<NativeClass<Device>>();
    std::shared_ptr<NativeClass<Recorder>> recorderClass =
        std::make_shared<NativeClass<Recorder>>();
    std::shared_ptr<NativeClass<Player>> playerClass = std::make_shared<NativeClass<Player>>();
    std::shared_ptr<Player> instance = std::make_shared<Player>();
    std::shared_ptr<NativeObject<Player>> object;
};

// Has to stay above `cases`: both are initialised at run time, in the order of their definitions
// in this file, and the table copies this string.
const std::string wrongFormat = "Wrong JSON argument format: Field 'funcName' not found";

// One row serves both entry points. invoke() must return the envelope in every row, while
// subscription() resolves with it unless `rejection` is set. A method that throws is therefore an
// ordinary resolved envelope, and a subscription that rejects is passed on as a rejection.
struct Case {
    const char* request;
    json envelope;
    // Instead of resolving with the envelope, the subscription is rejected with this text.
    const char* rejection = nullptr;
};

// The object name appears in an envelope only as text in front of the method name. A missing or
// non-string objName leaves it empty, which gives '.play', and the request is still dispatched by
// funcName alone.
const Case cases[] = {
    {R"({"funcName":"echo","args":[1,{"a":2}]})", ok(json::parse(R"([1,{"a":2}])"))},
    {R"({"funcName":"echo"})", ok(nullptr)},
    {R"({"funcName":"three","args":"ignored"})", ok(3)},
    // The derived class before its bases, a base's base, the first base added before the
    // second, and the second when only it has the name.
    {R"({"funcName":"describe"})", ok("player")},
    {R"({"funcName":"power"})", ok("on")},
    {R"({"funcName":"status"})", ok("device lamp")},
    {R"({"funcName":"record"})", ok(1)},
    // Asynchronous methods, waited for by invoke.
    {R"({"funcName":"later","args":{"x":5}})", ok(json::parse(R"({"x":5})"))},
    {R"({"funcName":"both"})", ok("sync")},
    {R"({"funcName":"rejects"})", failed("rejected later"), "rejected later"},
    {R"({"funcName":"throwsEarly"})", failed("no subscription")},
    {R"({"funcName":"fail","objName":"player"})", failed("bad input")},
    {R"({"funcName":"odd"})", failed("unknown run-time error")},
    {R"({"funcName":"play","objName":"player","args":1})",
     failed("Function 'player.play' not found")},
    {R"({"funcName":"play"})", failed("Function '.play' not found")},
    {R"({"funcName":"play","objName":7})", failed("Function '.play' not found")},
    {R"({"args":[1]})", failed(wrongFormat)},
    {R"({"funcName":3})", failed(wrongFormat)},
    {R"({"funcName":null})", failed(wrongFormat)},
    {R"(["funcName","echo"])", failed(wrongFormat)},
    {R"("echo")", failed(wrongFormat)},
    {R"(null)", failed(wrongFormat)},
};

TEST_F(Objects, InvokeAnswersEveryRequestWithAnEnvelope) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // `record` answers with the number of its calls.
        instance->takes = 0;
        json answer = withinBound([&] { return object->invoke(json::parse(c.request)); });
        EXPECT_EQ(answer, c.envelope);
        // The first call left `takes` at 1, so without this reset `record` would answer 2 to the
        // same request given as text.
        instance->takes = 0;
        // The explicit std::string selects the overload that parses text, as opposed to the one
        // above that takes parsed JSON.
        json fromText = withinBound([&] { return object->invoke(std::string(c.request)); });
        EXPECT_EQ(fromText, c.envelope);
    }
}

TEST_F(Objects, SubscriptionResolvesWithTheEnvelopeOrPassesTheRejectionOn) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        for (bool text : {false, true}) {
            instance->takes = 0;
            Outcome outcome = settle(text ? object->subscription(std::string(c.request))
                                          : object->subscription(json::parse(c.request)));
            // Stops the test here, since the other fields say nothing about an outcome that never
            // arrived.
            ASSERT_TRUE(outcome.settled);
            if (c.rejection) {
                EXPECT_EQ(outcome.rejection, c.rejection);
            } else {
                EXPECT_EQ(outcome.rejection, "");
                EXPECT_EQ(outcome.value, c.envelope);
            }
        }
    }
}

TEST_F(Objects, SubscriptionOfASynchronousMethodCallsItNowAndResolvesOnStart) {
    // `count` is registered with sync(), so subscription() runs it at once and `calls` is already
    // 1 before anything is started. The subscription merely carries the finished envelope.
    Subscription sub = object->subscription(json::parse(R"({"funcName":"count"})"));
    EXPECT_EQ(instance->calls, 1);
    Outcome outcome = settledOnStart(sub);
    EXPECT_TRUE(outcome.settled);
    EXPECT_EQ(outcome.value, ok(1));
    // Had start() run the method a second time, this would be 2.
    EXPECT_EQ(instance->calls, 1);
}

TEST_F(Objects, FailuresBeforeDispatchResolveOnStart) {
    // The requests fail at different stages: no funcName, a name that no class knows, and a method
    // that throws. Each failure is held in the subscription and delivered by start() on the
    // calling thread.
    for (const char* request :
         {R"({"args":1})", R"({"funcName":"play","objName":"player"})", R"({"funcName":"fail"})"}) {
        SCOPED_TRACE(request);
        Outcome outcome = settledOnStart(object->subscription(json::parse(request)));
        EXPECT_TRUE(outcome.settled);
        // The default is true so that an envelope without a `success` field fails the check too.
        EXPECT_FALSE(outcome.value.value("success", true));
    }
}

TEST_F(Objects, TextThatIsNotJsonThrowsTheParserException) {
    // The last text is a bare word without quotes and so does not parse. The quoted "echo" in the
    // table above is valid JSON and gets a wrong-format envelope instead.
    for (const char* text : {"", "{", R"({"funcName":"echo",})", "echo"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(object->invoke(std::string(text)), json::parse_error);
        // The exception leaves subscription() itself, so there is no subscription to reject and
        // callers have to guard the call.
        EXPECT_THROW(object->subscription(std::string(text)), json::parse_error);
    }
}

TEST_F(Objects, RequestsNestedTooDeepAreRefusedWithAnEnvelope) {
    // Built from the library's own limit, so the expected text follows if that limit changes.
    const json refused = failed("JSON value nested deeper than " +
                                std::to_string(lumo::maxRequestDepth()) + " levels");
    for (std::size_t levels : {std::size_t{100000}, std::size_t{1000000}}) {
        SCOPED_TRACE(levels);
        // The brackets are balanced and the method exists, which leaves depth as the reason for
        // refusal. With three levels the text would be {"funcName":"echo","args":[[[]]]}.
        const std::string text = R"({"funcName":"echo","args":)" + std::string(levels, '[') +
                                 std::string(levels, ']') + "}";
        for (bool fromText : {false, true}) {
            EXPECT_EQ(fromText ? object->invoke(text) : object->invoke(json::parse(text)), refused);
            Outcome outcome = settle(fromText ? object->subscription(text)
                                              : object->subscription(json::parse(text)));
            EXPECT_EQ(outcome.value, refused);
        }
    }
}

TEST_F(Objects, TheInstanceOutlivesACallThatDropsTheLastOtherOwner) {
    std::weak_ptr<Player> watch = instance;
    // From here the object holds the last stored reference, so letGo() inside the call would
    // destroy the player unless invoke() held a share of its own.
    instance.reset();
    playerClass->sync("drop", [&](Player& p, const json&) -> json {
        object->letGo();
        // Reads the instance after the object let go of it.
        return json::array({watch.expired(), p.label});
    });
    // During the call the weak pointer has not expired and the label can still be read.
    EXPECT_EQ(object->invoke(json::parse(R"({"funcName":"drop"})")),
              ok(json::array({false, "lamp"})));
    // invoke() must also give up its share on return, or the player would outlive its last owner.
    EXPECT_TRUE(watch.expired());
}

TEST_F(Objects, ListsOwnAndInheritedMethodsOnce) {
    // `both` is registered twice in one class, `describe` in the player and device classes, and
    // `status` in both bases. Each appears once in the set.
    const std::set<std::string> expected{"both",   "count", "describe",   "echo",   "fail",
                                         "later",  "odd",   "power",      "record", "rejects",
                                         "status", "three", "throwsEarly"};
    EXPECT_EQ(playerClass->listMethods(), expected);
    EXPECT_EQ(object->listMethods(), expected);
}

TEST(ClassMethods, BasesAddTheirNamesRecursivelyAndAnUnlistedBaseOnlyAnswers) {
    auto deeper = std::make_shared<NativeClass<Device>>();
    deeper->sync("c", [](Device&, const json&) -> json { return "deeper c"; });
    auto base = std::make_shared<NativeClass<Device>>();
    base->sync("a", [](Device&, const json&) -> json { return "base a"; }).inherit(deeper);
    auto hidden = std::make_shared<NativeClass<Device>>();
    hidden->async("h", [](Device&, const json&) { return Subscription(json("hidden h")); });
    auto top = std::make_shared<NativeClass<Device>>();
    // `a` is in `top` and in `base`, and `c` can be reached only through two levels of
    // inheritance, so the calls below check both precedence and recursion.
    top->sync("b", [](Device&, const json&) -> json { return "top b"; })
        .sync("a", [](Device&, const json&) -> json { return "top a"; })
        .inherit(base)
        .inherit(hidden, false);

    EXPECT_EQ(base->listMethods(), (std::set<std::string>{"a", "c"}));
    // `h` is absent because `hidden` was inherited without handing over its class, and the listing
    // works from the classes. The call to `h` below still succeeds through the dispatchers.
    EXPECT_EQ(top->listMethods(), (std::set<std::string>{"a", "b", "c"}));

    NativeObject<Device> device(std::make_shared<Device>(), top);
    EXPECT_EQ(device.invoke(json::parse(R"({"funcName":"a"})")), ok("top a"));
    EXPECT_EQ(device.invoke(json::parse(R"({"funcName":"c"})")), ok("deeper c"));
    EXPECT_EQ(device.invoke(json::parse(R"({"funcName":"h"})")), ok("hidden h"));
}

TEST(BareObjects, NoDispatcherGivesTheBadCallTextAndNoMethods) {
    BareObject bare;
    // The standard leaves this text to the implementation, so it is taken from the exception and
    // not written out.
    const json expected = failed(std::bad_function_call().what());
    EXPECT_EQ(bare.invoke(json::parse(R"({"funcName":"x","args":1})")), expected);
    Outcome outcome = settledOnStart(bare.subscription(json::parse(R"({"funcName":"x"})")));
    EXPECT_TRUE(outcome.settled);
    EXPECT_EQ(outcome.value, expected);
    // An object without a class lists nothing and does not treat that as an error.
    EXPECT_TRUE(bare.listMethods().empty());
}

}  // namespace
