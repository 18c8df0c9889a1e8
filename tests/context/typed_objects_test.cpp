// Typed classes and objects: methods of a native type and of its bases called by name, with
// converted arguments and results, synchronously and as subscriptions.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumo/typed.hpp"
#include "settle_within.hpp"
#include "settled_on_pool.hpp"
#include "within_bound.hpp"

using lumo::json;

namespace {

using namespace std::chrono_literals;

// The resolved value, or the rejection's text as {"rejected": text}.
json settled(lumo::subscription<json> sub) {
    Outcome outcome = settle(std::move(sub));
    // Failures inside a call arrive as resolved envelopes, so a real rejection shows up in a
    // comparison as a different object. A rejection is recognised by its text, so one with an
    // empty text would look like a resolved value.
    if (!outcome.rejection.empty()) return {{"rejected", outcome.rejection}};
    return outcome.value;
}

// The default is an empty array because typed methods demand one even when they take no arguments;
// null is answered with an error. "rex" is the name that appears in the text for a method that is
// not found.
json request(const std::string& method, json args = json::array()) {
    return {{"objName", "rex"}, {"funcName", method}, {"args", std::move(args)}};
}

// Fields of their own in both, so that a base pointer differs from the derived one.
struct Named {
    virtual ~Named() = default;
    std::string label = "named";
    std::string name() const { return label; }
    void rename(const std::string& to) { label = to; }
};

struct Animal {
    virtual ~Animal() = default;
    int legs = 4;
    virtual std::string speak() { return "..."; }
    int legCount() const { return legs; }
};

// The Animal part lies behind the Named part, so `legs` and `speak` work through a Dog only if its
// pointer is adjusted on the way to the base.
struct Dog : Named, Animal {
    std::vector<std::string> tricks;
    std::string speak() override { return "woof"; }
    std::size_t learn(std::string trick, std::optional<int> times) {
        // Leaving `times` out counts as 1, and zero or a negative number adds nothing. After
        // {"sit"} the list has one entry, and {"roll", 2} adds two more, so that call returns 3.
        for (int i = 0; i < times.value_or(1); ++i) tricks.push_back(trick);
        return tricks.size();
    }
    lumo::subscription<std::string> fetch(const std::string& what) {
        using Later = lumo::subscription<std::string>;
        // `what` is copied into both lambdas because the argument is a reference that may be gone
        // by the time the pool runs the inner one.
        return Later([what](Later::ResolveCallback resolve, Later::Reject) {
            lumo::executor::asynchronous()
                ->subscription([resolve, what] { resolve(what + " fetched"); })
                .start();
        });
    }
};

struct Kennel {
    std::shared_ptr<lumo::JsTypedClass<Named>> named =
        std::make_shared<lumo::JsTypedClass<Named>>();
    std::shared_ptr<lumo::JsTypedClass<Animal>> animals =
        std::make_shared<lumo::JsTypedClass<Animal>>();
    std::shared_ptr<lumo::JsTypedClass<Dog>> dogs = std::make_shared<lumo::JsTypedClass<Dog>>();
    std::shared_ptr<Dog> rex = std::make_shared<Dog>();
    std::shared_ptr<lumo::JsObject> object;

    Kennel() {
        // The names in braces label the arguments in conversion errors, as in "argument 1
        // (trick)"; they play no part in matching, which goes by position.
        named->method("name", &Named::name).method("rename", &Named::rename, {"to"});
        animals->method("speak", &Animal::speak)
            .method("legs", &Animal::legCount)
            .method("name", [](const Animal&) { return "animal"; });
        // Both bases define `name`, and `named` answers because it is added first. The class's own
        // methods come before both although they are registered after them, so `speak` gives
        // "woof". `raw` takes the JSON as it came, which is why it accepts a 5 that is not an
        // array.
        dogs->base(named)
            .base(animals)
            .method("speak", &Dog::speak)
            .method("learn", &Dog::learn, {"trick", "times"})
            .method("fetch", &Dog::fetch, {"what"})
            .method("tricks", [](const Dog& dog) { return dog.tricks; })
            .method("raw", [](Dog&, const json& args) -> json { return args; })
            .method("fails", [](Dog&) -> int { throw std::runtime_error("bad dog"); });
        object = std::make_shared<lumo::JsTypedObject<Dog>>(dogs, rex);
    }
};

}  // namespace

TEST(TypedObjects, MethodsOfTheClassAndItsBasesThroughInvoke) {
    Kennel kennel;
    struct Case {
        const char* method;
        json args;
        json envelope;
    };
    // The rows share one kennel and depend on their order: `tricks` shows what the two successful
    // `learn` calls before it added, and the second `name` sees the label set by `rename`. New
    // rows that change the dog belong after the rows that read it.
    const Case cases[] = {
        // The derived class first, then its bases in the order added.
        {"speak", json::array(), ok("woof")},
        {"name", json::array(), ok("named")},
        {"legs", json::array(), ok(4)},
        {"learn", {"sit"}, ok(1)},
        {"learn", {"roll", 2}, ok(3)},
        {"tricks", json::array(), ok({"sit", "roll", "roll"})},
        {"rename", {"rex"}, ok(nullptr)},
        {"name", json::array(), ok("rex")},
        {"raw", 5, ok(5)},
        {"learn",
         {7},
         failed("argument 1 (trick): [json.exception.type_error.302] type must be string, but is "
                "number")},
        {"learn",
         {"a", 1, 2},
         failed("[json.exception.out_of_range.5101] too many arguments in function call, "
                "expected 2, supplied 3")},
        // Numbers convert as for typed functions: only where they fit.
        {"learn",
         {"sit", 1.5},
         failed("argument 2 (times): 1.5 does not fit in int, which takes whole numbers only")},
        {"learn",
         {"sit", 1099511627776},
         failed("argument 2 (times): 1099511627776 does not fit in int")},
        {"learn",
         {"sit", std::numeric_limits<double>::quiet_NaN()},
         failed("argument 2 (times): NaN does not fit in int")},
        {"legs", nullptr, failed("[json.exception.type_error.5202] Expected array argument")},
        {"fails", json::array(), failed("bad dog")},
        {"bark", json::array(), failed("Function 'rex.bark' not found")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kennel.object->invoke(request(c.method, c.args)), c.envelope)
            << c.method << " " << c.args;
    }
    // The rename went through the Named base, yet it changed the dog that the test holds, so calls
    // act on the shared instance and not on a copy.
    EXPECT_EQ(kennel.rex->label, "rex");
}

TEST(TypedObjects, MethodsThroughSubscription) {
    Kennel kennel;
    auto object = kennel.object;
    EXPECT_EQ(settled(object->subscription(request("speak"))), ok("woof"));
    EXPECT_EQ(settled(object->subscription(request("legs"))), ok(4));
    EXPECT_EQ(settled(object->subscription(request("fetch", {"ball"}))), ok("ball fetched"));
    // An argument that cannot be converted resolves with a failed envelope, the same as through
    // invoke(); settled() would show a rejection as {"rejected": ...}.
    EXPECT_EQ(settled(object->subscription(request("fetch", {1}))),
              failed("argument 1 (what): [json.exception.type_error.302] type must be string, "
                     "but is number"));
    // The asynchronous method through invoke is waited for.
    EXPECT_EQ(withinBound([object] { return object->invoke(request("fetch", {"stick"})); }),
              ok("stick fetched"));
}

TEST(TypedObjects, ListsTheMethodsOfTheClassAndItsBases) {
    Kennel kennel;
    // `name` and `speak` each come from two classes and are listed once.
    const std::set<std::string> expected = {"fails", "fetch",  "learn", "legs",  "name",
                                            "raw",   "rename", "speak", "tricks"};
    EXPECT_EQ(kennel.object->listMethods(), expected);
    EXPECT_EQ(kennel.animals->listMethods(), (std::set<std::string>{"legs", "name", "speak"}));
}

TEST(TypedObjects, ReachedThroughAContext) {
    Kennel kennel;
    auto context = std::make_shared<lumo::JsCallingContext>();
    // The context shares the object with the kennel. The cast further down is unchecked and is
    // valid because the object stored under "rex" really is a JsTypedObject<Dog>.
    context->addObject("rex", kennel.object);
    EXPECT_EQ(context->getObject("rex")->invoke(request("learn", {"sit"})), ok(1));
    // The object keeps the instance for its calls; the host's handle is the one it was given.
    auto typed = std::static_pointer_cast<lumo::JsTypedObject<Dog>>(context->getObject("rex"));
    // Compares addresses: the handle must be the very dog given to the constructor.
    EXPECT_EQ(typed->getNative(), kennel.rex);
    context->removeObject("rex");
}
