// Modules for the browser suite, loaded by the server that serves it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "lumo/lumo.hpp"
#include "lumo/typed.hpp"

namespace {

using lumo::json;
using Function = lumo::JsCallingContext::Function;
using Sub = lumo::subscription<json>;

// Native callables still held by some connection, counted through their captured state.
std::atomic<int> liveAdders{0};
struct Tracked {
    Tracked() { ++liveAdders; }
    // A default copy would skip the increment but still run the decrement, and the count would
    // fall too low.
    Tracked(const Tracked&) = delete;
    ~Tracked() { --liveAdders; }
};

// A running total for the whole process that is not reset, so a reader should compare values from
// before and after.
std::atomic<int> cancelledWaits{0};

// Moves work to a pool thread and settles the subscription with its outcome: the return value
// resolves it, a std::exception rejects it. The task holds its own copies of work, resolve and
// reject, so it does not depend on this call's frame.
Sub onPool(std::function<json()> work) {
    return Sub([work](Sub::ResolveCallback resolve, Sub::Reject reject) {
        lumo::executor::asynchronous()->run([work, resolve, reject] {
            try {
                resolve(work());
            } catch (std::exception& error) {
                reject(error);
            }
        });
    });
}

std::shared_ptr<lumo::JsCallingContext> currentContext() {
    auto context = lumo::JsCallingContext::current();
    // Callers dereference the result at once, so a missing context becomes an exception instead of
    // a null pointer.
    if (!context) throw std::logic_error("no current context");
    return context;
}

void registerCalc(lumo::JsModuleManager& manager) {
    manager.createModule("calc")
        ->addTypedFunction(
            "sum", [](double a, double b) { return a + b; }, {"a", "b"}, "Returns a + b.")
        ->addTypedFunction(
            "sumLater", [](double a, double b) { return onPool([a, b] { return json(a + b); }); },
            {"a", "b"}, "Returns a + b, from a pool thread.")
        ->addTypedFunction("divide",
                           [](double a, double b) {
                               // Floating-point division would give infinity or NaN rather than
                               // fail; the throw makes it an error, for -0.0 as well.
                               if (b == 0) throw std::domain_error("division by zero");
                               return a / b;
                           },
                           {"a", "b"})
        ->addJsonWrappedFunction("echo", [](const json& args) { return args.at(0); });
}

void registerCallbacks(lumo::JsModuleManager& manager) {
    manager
        .createModule("callbacks")
        // The page's function, called synchronously from a pool thread.
        ->addJsonWrappedFunction(
            "callOnPool",
            [](const json& args) -> Sub {
                // Both arguments are read before the move to the pool, so a missing or unsuitable
                // one throws from the call itself, and the task keeps copies rather than a
                // reference to args.
                auto fn = args.at(0).get<Function>();
                json value = args.at(1);
                return onPool([fn, value] { return fn(json::array({value})); });
            })
        ->addJsonWrappedFunction(
            "callTwice",
            [](const json& args) -> Sub {
                auto fn = args.at(0).get<Function>();
                json value = args.at(1);
                // The inner result is the argument of the outer call, so a function that doubles
                // turns 3 into 12. The two calls run one after the other on the same pool thread.
                return onPool([fn, value] { return fn(json::array({fn(json::array({value}))})); });
            })
        // A function the page exposed by name.
        ->addJsonWrappedFunction("callNamed",
                                 [](const json& args) -> Sub {
                                     // Returns the context's own subscription directly, without
                                     // taking up a pool thread here.
                                     return currentContext()->subscription(
                                         args.at(0).get<std::string>(), json::array({args.at(1)}));
                                 })
        ->addJsonWrappedFunction("makeAdder",
                                 [](const json& args) {
                                     double n = args.at(0).get<double>();
                                     // One token per adder, shared by all copies of the Function;
                                     // liveAdders drops when the last copy is destroyed.
                                     auto token = std::make_shared<Tracked>();
                                     // The body does not use token, but the capture must stay, as
                                     // it ties the count to the callable's lifetime. With n = 2,
                                     // calling it with 3 gives 5.
                                     return json(Function([n, token](const json& more) {
                                         return json(n + more.at(0).get<double>());
                                     }));
                                 })
        ->addJsonWrappedFunction("liveAdders", [](const json&) { return json(liveAdders.load()); })
        ->addJsonWrappedFunction("sameFunction",
                                 [](const json& args) { return json(args.at(0) == args.at(1)); });
}

void registerSlow(lumo::JsModuleManager& manager) {
    manager
        .createModule("slow")
        // Waits on a pool thread until the time is up or the call is cancelled, which native
        // work sees as its own subscription rejected.
        ->addJsonWrappedFunction(
            "wait",
            [](const json& args) -> Sub {
                int ms = args.at(0).get<int>();
                // Shared, because the pool task and the error handler both outlive this call, and
                // atomic, because they may run on different threads.
                auto cancelled = std::make_shared<std::atomic<bool>>(false);
                Sub wait([ms, cancelled](Sub::ResolveCallback resolve, Sub::Reject) {
                    lumo::executor::asynchronous()->run([ms, cancelled, resolve] {
                        // The time starts when the task runs, so waiting in the pool's queue is
                        // not counted; zero or a negative ms resolves at once.
                        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                        while (std::chrono::steady_clock::now() < end) {
                            if (*cancelled) {
                                // Counted where the loop notices the flag, so it shows that the
                                // native work really ended early and not just that a cancel was
                                // sent.
                                ++cancelledWaits;
                                // Leaves without resolving, since the subscription has already
                                // been rejected.
                                return;
                            }
                            // The flag is polled between short sleeps, so a cancel is noticed
                            // about 2 ms later, whatever ms is.
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        }
                        resolve(json(ms));
                    });
                });
                // The handler only sets the flag; the pool task sees it and ends by itself.
                wait.error([cancelled](std::exception&) { *cancelled = true; });
                return wait;
            })
        // Settles only when cancelled, holding no thread.
        ->addJsonWrappedFunction(
            "forever",
            [](const json&) -> Sub { return Sub([](Sub::ResolveCallback, Sub::Reject) {}); })
        ->addJsonWrappedFunction("cancelled",
                                 [](const json&) { return json(cancelledWaits.load()); });
}

struct Counter {
    double total = 0;
    // Returns the new total, so adding 2 and then 3 to a fresh counter gives 2 and then 5.
    double add(double amount) { return total += amount; }
    double value() const { return total; }
};

void registerObjects(lumo::JsModuleManager& manager) {
    // One method table serves every counter; the lambda below captures it, which keeps it alive as
    // long as "create" is registered.
    auto counters = std::make_shared<lumo::JsTypedClass<Counter>>();
    counters->method("add", &Counter::add, {"amount"}).method("value", &Counter::value);
    // An object of the calling connection's own.
    manager.createModule("objects")->addJsonWrappedFunction("create", [counters](const json& args) {
        auto name = args.at(0).get<std::string>();
        // Each call makes a Counter of its own, so totals are not shared between objects.
        currentContext()->addObject(name, std::make_shared<lumo::JsTypedObject<Counter>>(
                                              counters, std::make_shared<Counter>()));
        // Hands the name back, so that the page can address the object by it.
        return json(name);
    });
}

// Runs while the library is being loaded, so the four modules are registered without an explicit
// call.
const bool registered = [] {
    auto manager = lumo::JsModuleManager::getJsModuleManager();
    registerCalc(*manager);
    registerCallbacks(*manager);
    registerSlow(*manager);
    registerObjects(*manager);
    return true;
}();

}  // namespace
