// Typed functions on modules: arguments read from the positional array, results converted,
// the texts of argument errors, subscription results, callables in results, documentation and
// type information.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "lumo/typed.hpp"
#include "settle_within.hpp"
#include "settled_on_pool.hpp"
#include "within_bound.hpp"

using lumo::json;

namespace geometry {

// A type of the tests' own, used as parameter and as result, so conversions for types that the
// JSON library does not know are covered too.
struct Point {
    int x = 0;
    int y = 0;
};

// The library finds this and from_json by argument-dependent lookup, so both have to stay in the
// namespace of Point; moved elsewhere, Point would no longer convert.
void to_json(json& target, const Point& point) {
    target = {{"x", point.x}, {"y", point.y}};
}

// at() throws for a missing key, where operator[] on a const json has no defined result. The
// failure test relies on it: {"x": 1} passes the first line and stops at the second with "key 'y'
// not found".
void from_json(const json& source, Point& point) {
    point.x = source.at("x").get<int>();
    point.y = source.at("y").get<int>();
}

// Throws something that is not a std::exception.
struct Stubborn {};
// Reaches the handler for exceptions without a what() text; the failure test expects "unknown
// run-time error" in place of a message.
void from_json(const json&, Stubborn&) {
    throw 7;
}

}  // namespace geometry

namespace {

using namespace std::chrono_literals;
using geometry::Point;

// The registry is shared by the whole process, so a module left by an earlier test or a repeated
// run is dropped first. Callers get an empty module and look it up by name afterwards. Tests here
// need names of their own, since reusing one discards the other's functions.
std::shared_ptr<lumo::JsModule> freshModule(const std::string& name) {
    auto manager = lumo::JsModuleManager::getJsModuleManager();
    manager->removeModule(name);
    return manager->createModule(name);
}

// Goes through the public entry point rather than the module, so what comes back is the envelope
// that tests compare with ok(...) or failed(...). Errors in the arguments arrive in it as well,
// not as exceptions.
json call(const std::string& module, const std::string& function, json args) {
    return lumo::invokeJsFunction(
        json{{"moduleName", module}, {"funcName", function}, {"args", std::move(args)}});
}

// The resolved value, or the rejection as a failure envelope.
json settled(lumo::subscription<json> sub) {
    Outcome outcome = settle(std::move(sub));
    // An empty rejection text counts as success, so a subscription under test has to reject with
    // some text to be told apart from a resolved one.
    if (!outcome.rejection.empty()) return failed(outcome.rejection);
    return outcome.value;
}

int sum(int a, int b) {
    return a + b;
}

// The default of 10 shows in the product: 3 alone gives 30, while 3 and 2 give 6.
int scaled(int value, std::optional<int> factor) {
    return value * factor.value_or(10);
}

// An optional before a required parameter: given always, null at most.
int mid(std::optional<int> low, int high) {
    // A null low counts as 0, so null and 4 give (0 + 4) / 2 = 2, and 2 and 4 give 3.
    return (low.value_or(0) + high) / 2;
}

// A subscription of T that resolves later, on a pool thread.
template <class T>
lumo::subscription<T> laterValue(T value) {
    // The value is copied into both lambdas because the starter, and then the pool task, run after
    // laterValue has returned. The reject callback is left unnamed, as this subscription does not
    // fail by itself.
    return lumo::subscription<T>([value](typename lumo::subscription<T>::ResolveCallback resolve,
                                         auto) {
        // The executor's subscription has to be started explicitly; without start() the task would
        // not run and whoever waits for the value would wait on.
        lumo::executor::asynchronous()->subscription([resolve, value] { resolve(value); }).start();
    });
}

}  // namespace

// Several callables alter their value (negate it, append to it, swap its fields), so a result that
// merely echoes the JSON argument without converting it would not pass.
TEST(TypedFunctions, ArgumentsAndResultsRoundTrip) {
    const json point = {{"x", 1}, {"y", 2}};
    // Becomes the array [1, {"k": "v"}], a mix that no vector of a single C++ element type would
    // hold; the "element" function has to hand it back unchanged.
    const json original = {1, {{"k", "v"}}};
    freshModule("typed_kinds")
        ->addTypedFunction("int", [](int value) { return value; })
        ->addTypedFunction("unsigned", [](unsigned long long value) { return value; })
        ->addTypedFunction("double", [](double value) { return value; })
        ->addTypedFunction("bool", [](bool value) { return !value; })
        ->addTypedFunction("string", [](const std::string& text) { return text + "!"; })
        ->addTypedFunction("charPointer", [](const std::string&) { return "text"; })
        ->addTypedFunction("vector", [](std::vector<int> values) { return values; })
        ->addTypedFunction("nested",
                           [](const std::vector<std::vector<std::string>>& rows) { return rows; })
        ->addTypedFunction("map", [](std::map<std::string, int> counts) { return counts; })
        ->addTypedFunction("tuple",
                           [](std::tuple<int, std::string> pair) { return std::get<1>(pair); })
        ->addTypedFunction("optional", [](std::optional<int> value) { return value; })
        // With a second parameter, a const json& one is no longer the whole value.
        ->addTypedFunction("element", [](const json& element, int) { return element; })
        ->addTypedFunction("elementCopy",
                           [](json element) {
                               // A json taken by value is one positional argument even when it is
                               // the sole parameter, unlike a const json& with a json result. From
                               // [[1, 2]] the function therefore gets [1, 2] and returns [1, 2,
                               // 3]; had it received the whole array, the result would be [[1, 2],
                               // 3].
                               element.push_back(3);
                               return element;
                           })
        ->addTypedFunction("elementOf", [](int, const json& element) { return element.size(); })
        ->addTypedFunction("point",
                           [](Point p) {
                               // Swapping the fields proves both conversions: {"x": 1, "y": 2} has
                               // to come back as {"x": 2, "y": 1}.
                               return Point{p.y, p.x};
                           })
        ->addTypedFunction("none", [] { return 5; })
        ->addTypedFunction("void", [](int) {})
        ->addTypedFunction("json", [](int a, int b) {
            return json{{"a", a}, {"b", b}};
        });

    struct Case {
        const char* function;
        json args;
        json result;
    };
    // The outer braces of args are the positional array, so a vector argument needs a second pair:
    // {{1, 2, 3}} is [[1, 2, 3]]. Braces turn into an object when each element is a pair that
    // starts with a string, which is why the nested rows have different lengths. json::array is
    // spelled out where a single json value is wrapped, as plain braces around it may be taken as
    // a copy. The unsigned case is the largest 64-bit value, which a detour through double would
    // not keep exact.
    const Case cases[] = {
        {"int", {-4}, -4},
        {"unsigned", {18446744073709551615ull}, 18446744073709551615ull},
        {"double", {0.25}, 0.25},
        {"bool", {true}, false},
        {"string", {"hi"}, "hi!"},
        {"charPointer", {"x"}, "text"},
        {"vector", {{1, 2, 3}}, {1, 2, 3}},
        {"vector", json::array({json::array()}), json::array()},
        {"nested", {{{"a"}, {"b", "c"}}}, {{"a"}, {"b", "c"}}},
        {"map", {{{"a", 1}, {"b", 2}}}, {{"a", 1}, {"b", 2}}},
        {"tuple", {{7, "seven"}}, "seven"},
        {"optional", {4}, 4},
        {"optional", {nullptr}, nullptr},
        {"optional", json::array(), nullptr},
        {"element", {original, 0}, original},
        {"elementCopy", {{1, 2}}, {1, 2, 3}},
        {"elementOf", {0, {1, 2}}, 2},
        {"point", json::array({point}), {{"x", 2}, {"y", 1}}},
        {"none", json::array(), 5},
        {"void", {1}, nullptr},
        {"json", {1, 2}, {{"a", 1}, {"b", 2}}},
    };
    for (const Case& c : cases) {
        // Compares the complete envelope, so an unexpected failure shows its message in the output
        // and not just a missing result.
        EXPECT_EQ(call("typed_kinds", c.function, c.args), ok(c.result))
            << c.function << " " << c.args;
    }
}

// Errors fall into three groups: arguments that are not an array, a wrong number of them, and an
// element that does not convert. The last group is prefixed with the position, counted from 1, and
// with the parameter's name if the registration gave one.
TEST(TypedFunctions, ArgumentFailuresNameTheArgument) {
    freshModule("typed_errors")
        ->addTypedFunction("sum", &sum, {"a", "b"})
        ->addTypedFunction("unnamed", &sum)
        ->addTypedFunction("scaled", &scaled, {"value", "factor"})
        ->addTypedFunction("none", [] { return 0; })
        ->addTypedFunction("point", [](Point) { return 0; }, {"p"})
        ->addTypedFunction("stubborn", [](geometry::Stubborn) { return 0; }, {"s"})
        ->addTypedFunction("throws", [](int) -> int { throw std::runtime_error("own failure"); });

    struct Case {
        const char* function;
        json args;
        const char* message;
    };
    // For a function with an optional tail, "expected" is the limit that was broken: scaled takes
    // one or two values, so an empty array reports 1 and three values report 2. The object {"a":
    // 1} is refused although its key matches a parameter name, because arguments are positional.
    const Case cases[] = {
        {"sum", 5, "[json.exception.type_error.5202] Expected array argument"},
        {"sum", nullptr, "[json.exception.type_error.5202] Expected array argument"},
        {"sum", {{"a", 1}}, "[json.exception.type_error.5202] Expected array argument"},
        {"sum",
         {1},
         "[json.exception.out_of_range.5101] too few arguments in function call, expected 2, "
         "supplied 1"},
        {"sum",
         {1, 2, 3},
         "[json.exception.out_of_range.5101] too many arguments in function call, expected 2, "
         "supplied 3"},
        {"none",
         {1},
         "[json.exception.out_of_range.5101] too many arguments in function call, expected 0, "
         "supplied 1"},
        {"scaled", json::array(),
         "[json.exception.out_of_range.5101] too few arguments in function call, expected 1, "
         "supplied 0"},
        {"scaled",
         {1, 2, 3},
         "[json.exception.out_of_range.5101] too many arguments in function call, expected 2, "
         "supplied 3"},
        {"sum",
         {1, "2"},
         "argument 2 (b): [json.exception.type_error.302] type must be number, but is string"},
        // The first argument that fails is the one reported.
        {"sum",
         {"1", "2"},
         "argument 1 (a): [json.exception.type_error.302] type must be number, but is string"},
        {"unnamed",
         {1, nullptr},
         "argument 2: [json.exception.type_error.302] type must be number, but is null"},
        {"scaled",
         {1, "x"},
         "argument 2 (factor): [json.exception.type_error.302] type must be number, but is "
         "string"},
        {"point",
         {{{"x", 1}}},
         "argument 1 (p): [json.exception.out_of_range.403] key 'y' not found"},
        {"stubborn", {1}, "argument 1 (s): unknown run-time error"},
        // The function's own exceptions are not attributed to an argument.
        {"throws", {1}, "own failure"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("typed_errors", c.function, c.args), failed(c.message))
            << c.function << " " << c.args;
    }
}

// A parameter may be omitted if it and those after it are optional. An optional one that comes
// before a required one still needs its place filled, with null at least.
TEST(TypedFunctions, OnlyTrailingOptionalArgumentsMayBeLeftOut) {
    freshModule("typed_optional")
        ->addTypedFunction("scaled", &scaled)
        ->addTypedFunction("both",
                           [](std::optional<std::string> a, std::optional<int> b) {
                               // The fallbacks "-" and 0 make visible which of the two values was
                               // absent: ["a"] gives "a0", and [null, 4] gives "-4".
                               return a.value_or("-") + std::to_string(b.value_or(0));
                           })
        ->addTypedFunction("mid", &mid);
    EXPECT_EQ(call("typed_optional", "scaled", {3}), ok(30));
    // An explicit null and an absent trailing value mean the same to the function: 3 * 10 = 30 in
    // both cases.
    EXPECT_EQ(call("typed_optional", "scaled", {3, nullptr}), ok(30));
    EXPECT_EQ(call("typed_optional", "scaled", {3, 2}), ok(6));
    EXPECT_EQ(call("typed_optional", "both", json::array()), ok("-0"));
    EXPECT_EQ(call("typed_optional", "both", {nullptr, 4}), ok("-4"));
    EXPECT_EQ(call("typed_optional", "both", {"a"}), ok("a0"));
    EXPECT_EQ(call("typed_optional", "mid", {nullptr, 4}), ok(2));
    EXPECT_EQ(call("typed_optional", "mid", {2, 4}), ok(3));
    // The single 4 is not moved along to high; it would fill low, so the count is too small. The
    // minimum is 2 here although one of the parameters is optional.
    EXPECT_EQ(call("typed_optional", "mid", {4}),
              failed("[json.exception.out_of_range.5101] too few arguments in function call, "
                     "expected 2, supplied 1"));
}

// Covers what can be registered: function pointers, lambdas with and without state, std::function,
// and a member function bound to a shared object.
TEST(TypedFunctions, CallablesOfEveryForm) {
    struct Counter {
        int step = 0;
        // Being const, this also checks that pointers to const member functions are accepted.
        int next(int base) const { return base + step; }
    };
    auto counter = std::make_shared<Counter>();
    counter->step = 5;
    int captured = 100;
    std::function<std::string(int)> function = [](int n) { return std::to_string(n); };
    auto module = freshModule("typed_forms");
    auto returned = module->addTypedFunction("pointer", &sum)
                        ->addTypedFunction("plain", sum)
                        ->addTypedFunction("capturing", [captured](int n) { return n + captured; })
                        ->addTypedFunction("mutable", [count = 0]() mutable { return ++count; })
                        ->addTypedFunction("function", function)
                        ->addTypedFunction("bound", counter, &Counter::next, {"base"});
    // Registration returns the module itself, not a copy, which is what makes the chained calls
    // add to one module.
    EXPECT_EQ(returned, module);

    EXPECT_EQ(call("typed_forms", "pointer", {1, 2}), ok(3));
    EXPECT_EQ(call("typed_forms", "plain", {1, 2}), ok(3));
    EXPECT_EQ(call("typed_forms", "capturing", {1}), ok(101));
    EXPECT_EQ(call("typed_forms", "mutable", json::array()), ok(1));
    // The second call sees the count left by the first, so the module keeps one instance of the
    // callable and does not copy it afresh for a call.
    EXPECT_EQ(call("typed_forms", "mutable", json::array()), ok(2));
    EXPECT_EQ(call("typed_forms", "function", {12}), ok("12"));
    // Changed after registration: the result must be 1 + 7 = 8 and not 1 + 5 = 6, since the bound
    // function holds the shared object and not a snapshot of it.
    counter->step = 7;
    EXPECT_EQ(call("typed_forms", "bound", {1}), ok(8));
}

namespace {

// Since C++17 noexcept is part of the function's type, so this needs support separate from that
// for plain int(int) functions.
int negated(int value) noexcept {
    return -value;
}
// A lone const json& with a json result receives the complete args value, even one that is not an
// array.
json whole(const json& args) {
    return args;
}
// By value, so it gets the first positional argument: [[1]] passes in [1] and the result is [1,
// 0].
json grown(json element) {
    element.push_back(0);
    return element;
}
// Registered with a name for its first parameter alone, and with an optional tail, so partial
// naming is compared between both forms: ["n"] gives "n-1".
std::string joined(const std::string& text, std::optional<int> count) {
    return text + std::to_string(count.value_or(-1));
}
void ignored(int) {}

}  // namespace

// A function given at compile time is the pointer form called directly: the same conversions,
// failures, documentation and type information, over the text entry point as well.
TEST(TypedFunctions, FunctionsKnownAtCompileTimeMatchThePointerForm) {
    auto module = freshModule("typed_fixed");
    // Each pair shares its function, names and description and differs by the suffix "Fixed",
    // which the loops below append to find the counterpart. A new pair has to keep that scheme.
    // The last one passes the function without &, which a template argument allows as well.
    const auto returned = module->addTypedFunction("sum", &sum, {"a", "b"}, "Adds.")
                              ->addTypedFunction<&sum>("sumFixed", {"a", "b"}, "Adds.")
                              ->addTypedFunction("mid", &mid, {"low", "high"})
                              ->addTypedFunction<&mid>("midFixed", {"low", "high"})
                              ->addTypedFunction("negated", &negated)
                              ->addTypedFunction<&negated>("negatedFixed")
                              ->addTypedFunction("whole", &whole)
                              ->addTypedFunction<&whole>("wholeFixed")
                              ->addTypedFunction("grown", &grown)
                              ->addTypedFunction<&grown>("grownFixed")
                              ->addTypedFunction("joined", &joined, {"text"})
                              ->addTypedFunction<&joined>("joinedFixed", {"text"})
                              ->addTypedFunction("ignored", &ignored)
                              ->addTypedFunction<ignored>("ignoredFixed");
    EXPECT_EQ(returned, module);

    struct Case {
        const char* function;
        json args;
        json expected;  // the pointer form's envelope, which the other must match
    };
    // 2.5 is refused rather than cut to 2, so a fractional number does not silently lose its
    // fraction in an int parameter. The "whole" cases pass an object and a bare number, which the
    // functions with positional parameters would refuse.
    const Case cases[] = {
        {"sum", {1, 2}, ok(3)},
        {"sum",
         {1, "2"},
         failed("argument 2 (b): [json.exception.type_error.302] type must be "
                "number, but is string")},
        {"sum",
         {1, 2.5},
         failed("argument 2 (b): 2.5 does not fit in int, which takes whole "
                "numbers only")},
        {"sum",
         {1},
         failed("[json.exception.out_of_range.5101] too few arguments in function "
                "call, expected 2, supplied 1")},
        {"sum",
         {1, 2, 3},
         failed("[json.exception.out_of_range.5101] too many arguments in "
                "function call, expected 2, supplied 3")},
        {"sum", 5, failed("[json.exception.type_error.5202] Expected array argument")},
        {"mid", {nullptr, 4}, ok(2)},
        {"negated", {7}, ok(-7)},
        {"whole", {{"a", 1}}, ok({{"a", 1}})},
        {"whole", 3, ok(3)},
        {"grown", {{1}}, ok({1, 0})},
        {"joined", {"n"}, ok("n-1")},
        {"joined", {"n", 2}, ok("n2")},
        {"ignored", {1}, ok(nullptr)},
    };
    for (const Case& c : cases) {
        const std::string fixed = std::string(c.function) + "Fixed";
        const json byPointer = call("typed_fixed", c.function, c.args);
        // The pointer form is checked against the written expectation first, and the compile-time
        // form then against the pointer form, so the output tells a wrong expectation from a
        // difference between the two.
        EXPECT_EQ(byPointer, c.expected) << c.function << " " << c.args;
        EXPECT_EQ(call("typed_fixed", fixed, c.args), byPointer) << fixed << " " << c.args;
        // The text entry point owns the arguments and moves them into the parameters.
        const json request = {{"moduleName", "typed_fixed"}, {"funcName", fixed}, {"args", c.args}};
        EXPECT_EQ(lumo::invokeJsFunction(request.dump()), byPointer) << fixed << " as text";
    }

    const json information = lumo::typeInformation().at("typed_fixed");
    for (const char* function : {"sum", "mid", "negated", "whole", "grown", "joined", "ignored"}) {
        const std::string fixed = std::string(function) + "Fixed";
        // A type record does not contain the function's name, so the records of a pair can be
        // compared directly. The documentation's signature does contain it, hence the text written
        // out below.
        EXPECT_EQ(information.at(fixed), information.at(function)) << fixed;
    }
    EXPECT_EQ(
        module->getDocumentation("sumFixed"),
        json({{"signature", "number sumFixed(number a, number b)"}, {"description", "Adds."}}));
    // More names than parameters is an error at registration, thrown to the caller and not kept
    // until the first call.
    EXPECT_THROW(module->addTypedFunction<&sum>("sumFixed", {"a", "b", "c"}),
                 std::invalid_argument);
}

// Two things together select the whole value: a const json& as the sole parameter, and a json
// result, given directly or through a subscription. Changing either one makes the parameter an
// ordinary positional argument.
TEST(TypedFunctions, ACallableOfTheWholeValueKeepsItsMeaning) {
    freshModule("typed_whole")
        ->addTypedFunction("whole", [](const json& args) -> json { return args; })
        ->addTypedFunction("wholeLater",
                           [](const json& args) { return lumo::subscription<json>(args); })
        // Not a json result: the first element, as for any typed function.
        ->addTypedFunction("first", [](const json& element) { return element.dump(); });
    EXPECT_EQ(call("typed_whole", "whole", 5), ok(5));
    EXPECT_EQ(call("typed_whole", "whole", {1, 2}), ok({1, 2}));
    EXPECT_EQ(settled(lumo::subscriptionToJsFunction(
                  {{"moduleName", "typed_whole"}, {"funcName", "wholeLater"}, {"args", 5}})),
              ok(5));
    // The argument array is [[1, 2]], so the function sees its first element [1, 2]; with the
    // whole value it would have returned "[[1,2]]".
    EXPECT_EQ(call("typed_whole", "first", {{1, 2}}), ok("[1,2]"));
    EXPECT_EQ(call("typed_whole", "first", 5),
              failed("[json.exception.type_error.5202] Expected array argument"));
}

TEST(TypedFunctions, SubscriptionResultsAreAwaited) {
    auto module = freshModule("typed_later");
    module->addTypedFunction("sumLater", [](int a, int b) { return laterValue(a + b); })
        ->addTypedFunction("textLater", [](std::string text) { return laterValue(text + "!"); })
        ->addTypedFunction("doneLater",
                           [] { return lumo::executor::asynchronous()->subscription([] {}); })
        ->addTypedFunction("jsonLater", [](int a) { return later(json{a}); })
        ->addTypedFunction("failsLater", [](int) { return laterFailing("no luck"); });
    // A callable that returns a subscription is filed with the module's subscriptions and not with
    // its synchronous functions, although the registering call is the same.
    EXPECT_EQ(module->getSubscriptions().size(), 5u);
    EXPECT_EQ(module->getFunctions().count("sumLater"), 0u);

    // invoke blocks for the value, so the subscription settles on a pool thread.
    EXPECT_EQ(withinBound([] { return call("typed_later", "sumLater", {2, 3}); }), ok(5));
    EXPECT_EQ(withinBound([] { return call("typed_later", "doneLater", json::array()); }),
              ok(nullptr));
    EXPECT_EQ(withinBound([] { return call("typed_later", "failsLater", {1}); }),
              failed("no luck"));

    auto manager = lumo::JsModuleManager::getJsModuleManager();
    // Asked through the manager, the subscription resolves to the bare converted value; through
    // subscriptionToJsFunction, below, the same kind of call resolves to an envelope.
    EXPECT_EQ(settled(manager->subscription("typed_later", "textLater", {"a"})), "a!");
    EXPECT_EQ(settled(manager->subscription("typed_later", "jsonLater", {4})), json{4});

    const auto request = [](const char* function, json args) {
        return json{{"moduleName", "typed_later"}, {"funcName", function}, {"args", args}};
    };
    EXPECT_EQ(settled(lumo::subscriptionToJsFunction(request("sumLater", {2, 3}))), ok(5));
    EXPECT_EQ(settled(lumo::subscriptionToJsFunction(request("failsLater", {1}))),
              failed("no luck"));
    // Argument errors arrive as the envelope too.
    EXPECT_EQ(settled(lumo::subscriptionToJsFunction(request("sumLater", {2, "3"}))),
              failed("argument 2: [json.exception.type_error.302] type must be number, but is "
                     "string"));
}

// A typed subscription that has not started and that nothing else sees lends its starter to the
// call's own; one with handlers of its own, or held elsewhere too, is followed instead. Either
// way the call sees the converted value and the typed handlers run.
TEST(TypedFunctions, TypedSubscriptionsSettleTheCallWhoeverElseWatchesThem) {
    struct Case {
        const char* name;
        bool withHandler;
        bool heldElsewhere;
    };
    const Case cases[] = {
        {"alone", false, false}, {"with a handler", true, false}, {"held elsewhere", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is atomic because the handler runs on a pool thread while the test reads it
        // from its own. Both objects are shared pointers, so the registered callable and the test
        // work on the same ones.
        auto handlerRan = std::make_shared<std::atomic<int>>(0);
        auto held = std::make_shared<lumo::subscription<int>>();
        auto module = freshModule("typed_watched");
        // The case is captured by value because the module stays in the registry after the test
        // returns, when a reference to the local array would dangle.
        module->addTypedFunction("twice", [c, handlerRan, held](int a) {
            lumo::subscription<int> result = laterValue(2 * a);
            // Adds the value instead of setting a flag, so a handler that ran twice would show as
            // 84 and not pass for the expected 42.
            if (c.withHandler) result.then([handlerRan](int value) { *handlerRan += value; });
            if (c.heldElsewhere) *held = result;
            return result;
        });
        auto manager = lumo::JsModuleManager::getJsModuleManager();
        EXPECT_EQ(settled(manager->subscription("typed_watched", "twice", {21})), 42);
        // Read as soon as the call has settled, so this also demands that the typed handler has
        // run by that time.
        EXPECT_EQ(handlerRan->load(), c.withHandler ? 42 : 0);
        if (c.heldElsewhere) {
            // The copy kept outside has to reach the settled state too; whoever holds one must not
            // be left with a subscription that stays pending.
            EXPECT_EQ(held->data->state, lumo::__implementation::_subscription_data::settled);
        }
    }
}

TEST(TypedFunctions, CallablesInResultsBecomeFunctionObjects) {
    using Function = lumo::JsCallingContext::Function;
    freshModule("typed_callbacks")
        ->addTypedFunction("adder",
                           [](int base) {
                               // The callable outlives the call that created it, so base is
                               // captured by value. It reads its operand with at(0) because it is
                               // called with the positional array.
                               return Function([base](const json& args) -> json {
                                   return base + args.at(0).get<int>();
                               });
                           })
        ->addTypedFunction("apply",
                           [](Function callback, int value) { return callback(json{value}); });

    auto context = std::make_shared<lumo::JsCallingContext>();
    // Turning a callable into JSON needs a current context, so this comes before the call to adder
    // and has to be matched by the pop.
    lumo::JsCallingContext::pushCurrent(context);
    const json adder = call("typed_callbacks", "adder", {10});
    // Hands the wrapped function back as an argument, where the Function parameter turns it into a
    // callable again. apply passes json{5}, the array [5], and gets 10 + 5 = 15.
    const json applied = call("typed_callbacks", "apply", {adder.at("result"), 5});
    // Popped ahead of the assertions: ASSERT_TRUE leaves the test when it fails and would
    // otherwise leave the context current for later tests.
    lumo::JsCallingContext::popCurrent();

    ASSERT_TRUE(adder.at("success")) << adder;
    const json& object = adder.at("result");
    EXPECT_TRUE(lumo::JsCallingContext::isWrappedFunction(object)) << object;
    EXPECT_EQ(object.at("context"), context->toString());
    // No context is current any more at this point; the object names the one it belongs to, which
    // the local pointer still keeps alive. The result is 10 + 1 = 11.
    EXPECT_EQ(lumo::JsCallingContext::getFunction(object)(json{1}), 11);
    EXPECT_EQ(applied, ok(15));

    // Without a current context there is nothing to register the callable with.
    EXPECT_EQ(call("typed_callbacks", "adder", {10}),
              failed("attempt to JSONify function outside of active calling context"));
}

TEST(TypedFunctions, DocumentationComesFromTheTypes) {
    auto module = freshModule("typed_docs");
    // The description holds a backslash followed by the letter n, and the expected text below a
    // real line break, so registration converts the one into the other.
    module->addTypedFunction("sum", &sum, {"a", "b"}, "Returns a + b.\\nIntegers only.")
        ->addTypedFunction("scaled", &scaled, {"value", "factor"})
        ->addTypedFunction(
            "split",
            [](const std::string&, const std::string&) { return std::vector<std::string>(); },
            {"text"}, "Fields.")
        ->addTypedFunction(
            "later", [](bool) { return laterValue(1.5); }, {}, "Awaited.")
        ->addTypedFunction("callback", [](lumo::JsCallingContext::Function) {}, {"fn"})
        ->addTypedFunction(
            "whole", [](const json& args) -> json { return args; }, {}, "Raw.")
        ->addTypedFunction("mid", &mid, {"low", "high"})
        ->addTypedFunction("edges", [](std::optional<int>, int, std::optional<int>) {},
                           {"a", "b", "c"})
        ->addTypedFunction("undocumented", [](std::map<std::string, bool>) { return 1; });

    struct Case {
        const char* function;
        const char* signature;
        const char* description;
    };
    // Parameters without a name are called arg and their position, counted from 1, so split with
    // one name yields "text" and "arg2". A subscription is documented by the type it resolves to.
    // Names alone are enough to get an entry, whose description is then empty.
    const Case cases[] = {
        {"sum", "number sum(number a, number b)", "Returns a + b.\nIntegers only."},
        {"scaled", "number scaled(number value, [number factor])", ""},
        {"split", "string[] split(string text, string arg2)", "Fields."},
        {"later", "number later(boolean arg1)", "Awaited."},
        {"callback", "void callback(Function fn)", ""},
        {"whole", "any whole(any args)", "Raw."},
        // Brackets only for what may be left out.
        {"mid", "number mid(number | null low, number high)", ""},
        {"edges", "void edges(number | null a, number b, [number c])", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(module->getDocumentation(c.function),
                  json({{"signature", c.signature}, {"description", c.description}}))
            << c.function;
    }
    // Only what the registration asked to document; help itself is as ever.
    EXPECT_EQ(module->getDocumentation("undocumented"), json::array());
    EXPECT_EQ(module->getDocumentation("help").at("signature"), "JSON help (string name)");

    EXPECT_THROW(module->addTypedFunction("sum", &sum, {"a", "b", "c"}), std::invalid_argument);
}

// The same types as in the signatures, but as data: a host can read the parameters, the result and
// whether it has to await the call.
TEST(TypedFunctions, TypeInformationForHosts) {
    auto module = freshModule("typed_info");
    module->addTypedFunction("sum", &sum, {"a", "b"})
        ->addTypedFunction("scaled", &scaled, {"value"})
        ->addTypedFunction(
            "later", [](std::vector<std::vector<int>>) { return laterValue(std::optional<int>()); })
        ->addTypedFunction("whole", [](const json& args) -> json { return args; })
        ->addTypedFunction(
            "kinds", [](std::map<std::string, double>, std::tuple<int, std::string>, Point) {})
        ->addTypedFunction("mid", &mid, {"low", "high"});
    const json sumInfo = {{"params",
                           {{{"name", "a"}, {"type", "number"}, {"optional", false}},
                            {{"name", "b"}, {"type", "number"}, {"optional", false}}}},
                          {"result", "number"},
                          {"awaited", false}};
    // The trailing optional is marked by its flag, and its type stays plain "number". Compare
    // midInfo, where the optional must be given: there the flag is false and the type itself
    // admits null.
    const json scaledInfo = {{"params",
                              {{{"name", "value"}, {"type", "number"}, {"optional", false}},
                               {{"name", "arg2"}, {"type", "number"}, {"optional", true}}}},
                             {"result", "number"},
                             {"awaited", false}};
    // The extra pair of braces keeps params an array with one object in it. The result is
    // described by the value type inside the subscription, and awaited records that there is a
    // subscription around it.
    const json laterInfo = {
        {"params", {{{"name", "arg1"}, {"type", "number[][]"}, {"optional", false}}}},
        {"result", "number | null"},
        {"awaited", true}};
    // Null and not an empty list: a function of the whole value has no positional parameters to
    // describe, which differs from a function that takes none.
    const json wholeInfo = {{"params", nullptr}, {"result", "any"}, {"awaited", false}};
    // Point has no type name of its own, so it falls back to "object"; a specialization of
    // JsTypeName can give a better one.
    const json kindsInfo = {
        {"params",
         {{{"name", "arg1"}, {"type", "Record<string, number>"}, {"optional", false}},
          {{"name", "arg2"}, {"type", "[number, string]"}, {"optional", false}},
          {{"name", "arg3"}, {"type", "object"}, {"optional", false}}}},
        {"result", "void"},
        {"awaited", false}};
    const json midInfo = {{"params",
                           {{{"name", "low"}, {"type", "number | null"}, {"optional", false}},
                            {{"name", "high"}, {"type", "number"}, {"optional", false}}}},
                          {"result", "number"},
                          {"awaited", false}};
    const json expected = {{"sum", sumInfo},     {"scaled", scaledInfo}, {"later", laterInfo},
                           {"whole", wholeInfo}, {"kinds", kindsInfo},   {"mid", midInfo}};
    // The comparison is exact, so it also shows that the built-in help is not listed among the
    // typed functions.
    EXPECT_EQ(lumo::typeInformation().at("typed_info"), expected);

    // Nothing for a module the host can no longer reach, nor for its successor of that name.
    lumo::JsModuleManager::getJsModuleManager()->removeModule("typed_info");
    // The local pointer still keeps the module alive, so the information depends on being
    // registered and not on the object's lifetime.
    EXPECT_EQ(lumo::typeInformation().count("typed_info"), 0u);
    freshModule("typed_info");
    EXPECT_EQ(lumo::typeInformation().count("typed_info"), 0u);
}

// Every way a typed function can stop being the one a request reaches.
TEST(TypedFunctions, TypeInformationFollowsTheFunctions) {
    const auto manager = lumo::JsModuleManager::getJsModuleManager();
    // The two raw functions differ in their result, which decides whether a registration replaces
    // a synchronous function or a subscription one.
    const auto raw = [](const json&) -> json { return nullptr; };
    const auto rawLater = [](const json&) { return lumo::subscription<json>(json()); };
    // Gives an empty list both for an absent module and for one without typed functions. The keys
    // of a JSON object come out sorted, so the expected lists have to be alphabetical.
    const auto names = [](const json& information, const std::string& module) {
        std::vector<std::string> listed;
        if (information.contains(module)) {
            for (const auto& entry : information.at(module).items()) listed.push_back(entry.key());
        }
        return listed;
    };
    using Names = std::vector<std::string>;

    auto module = freshModule("typed_follow");
    module->addTypedFunction("byRaw", &sum)
        ->addTypedFunction("keptBySync", &sum)
        ->addTypedFunction("laterByRaw", [](int a) { return laterValue(a); })
        ->addTypedFunction("laterBySync", [](int a) { return laterValue(a); })
        ->addTypedFunction("taking", [](json element) { return element; })
        ->addTypedFunction("whole", [](const json& args) -> json { return args; })
        ->addTypedFunction("retyped", &sum)
        ->addTypedFunction("kept", &sum);
    EXPECT_EQ(names(lumo::typeInformation(), "typed_follow"),
              (Names{"byRaw", "kept", "keptBySync", "laterByRaw", "laterBySync", "retyped",
                     "taking", "whole"}));

    // A record goes when the function that answers to its name is no longer the typed one. That
    // holds for a raw function of the same kind and for laterBySync, where the synchronous
    // newcomer takes precedence. keptBySync is the reverse: its typed function still answers, so
    // its record stays.
    module
        ->addJsonWrappedFunction("byRaw", raw)
        // A synchronous function answers before a subscription function of the same name.
        ->addJsonWrappedFunction("keptBySync", rawLater)
        ->addJsonWrappedFunction("laterByRaw", rawLater)
        ->addJsonWrappedFunction("laterBySync", raw)
        ->addJsonWrappedFunction("taking", raw)
        ->addJsonWrappedFunction("whole", raw)
        ->addTypedFunction("retyped", [](std::string) {});
    json information = lumo::typeInformation();
    EXPECT_EQ(names(information, "typed_follow"), (Names{"kept", "keptBySync", "retyped"}));
    // The record is that of the newer registration; the one for sum would say "number".
    EXPECT_EQ(information.at("typed_follow").at("retyped").at("params").at(0).at("type"), "string");

    // A copy of the module registered in its place, or under another name, keeps the records
    // of its functions; the module overwritten keeps none.
    auto& registry = manager->getRegisteredModules();
    // The copy is listed under its registry key, although it was made from a module created as
    // "typed_follow".
    registry["typed_follow_copy"] = std::make_shared<lumo::JsModule>(*module);
    *module = lumo::JsModule("typed_follow");
    information = lumo::typeInformation();
    EXPECT_EQ(names(information, "typed_follow"), Names{});
    EXPECT_EQ(names(information, "typed_follow_copy"), (Names{"kept", "keptBySync", "retyped"}));

    // Both names now share one module, so removing the other name must leave the records reachable
    // through this one.
    registry["typed_follow"] = registry["typed_follow_copy"];
    manager->removeModule("typed_follow_copy");
    information = lumo::typeInformation();
    EXPECT_EQ(names(information, "typed_follow"), (Names{"kept", "keptBySync", "retyped"}));
    EXPECT_FALSE(information.contains("typed_follow_copy"));

    manager->removeModule("typed_follow");
    EXPECT_FALSE(lumo::typeInformation().contains("typed_follow"));
}

namespace geometry {
struct Named {};
// Needed for Named to be accepted as a parameter; it reads nothing, as the test checks type names
// and does not call the function.
void from_json(const json&, Named&) {}
}  // namespace geometry

// Has to stand ahead of the first use of this type's name, because a specialization declared after
// the template was instantiated for Named is ill-formed.
template <>
struct lumo::JsTypeName<geometry::Named> {
    static std::string name() { return "Named"; }
};

TEST(TypedFunctions, TypeNamesCanBeGivenForOwnTypes) {
    auto module = freshModule("typed_names");
    // The name given for Named is used inside container types as well, so a vector of it reads
    // "Named[]".
    module->addTypedFunction(
        "named", [](std::vector<geometry::Named>) { return std::optional<bool>(); }, {"items"}, "");
    EXPECT_EQ(module->getDocumentation("named").at("signature"),
              "boolean | null named(Named[] items)");
    // The parentheses matter: without them "number | null[]" would mean a number or an array of
    // nulls.
    EXPECT_EQ(lumo::JsTypeName<std::vector<std::optional<int>>>::name(), "(number | null)[]");
}
