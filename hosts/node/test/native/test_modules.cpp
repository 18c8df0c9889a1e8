// Modules for the Node host's tests, registered when the tests load this library.
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo.hpp"
#include "lumo/typed.hpp"

namespace {

using lumo::json;
using Function = lumo::JsCallingContext::Function;
using SubscriptionFunction = lumo::JsCallingContext::SubscriptionFunction;
using Sub = lumo::subscription<json>;

// Counts the native callables still held by some context, through their captured state.
std::atomic<int> liveCallables{0};
// The copy constructor is deleted, which also rules out implicit moves, so constructions and
// destructions pair off exactly. The adders hold it through a shared_ptr: copying such a callable
// leaves liveCallables as it is, and the count falls when the last copy of the callable is
// destroyed.
struct Tracked {
    Tracked() { ++liveCallables; }
    Tracked(const Tracked&) = delete;
    ~Tracked() { --liveCallables; }
};

// Raised by the finally handler in `never` and read by the function of this same name; atomic, so
// neither side needs a lock.
std::atomic<int> cancellations{0};

// JavaScript functions kept by native code between calls.
std::mutex heldMutex;
// By number, the function object as it arrived and the callable resolved from it. Both are needed:
// removeFunction takes the object, while a call goes through the callable. Guarded by heldMutex.
std::map<int, std::pair<json, Function>> held;
// Incremented before use, so the first function held gets number 1. Guarded by heldMutex.
int nextHeld = 0;

// Runs `work` on a pool thread and resolves with what it returns.
Sub onPool(std::function<json()> work) {
    // `work` is copied into this closure and again into the pool task together with the two
    // callbacks, so nothing the task touches lives on the caller's stack. Whatever `work` captures
    // must likewise be held by value or outlive the task.
    return Sub([work](Sub::ResolveCallback resolve, Sub::Reject reject) {
        lumo::executor::asynchronous()->run([work, resolve, reject] {
            try {
                // work() is evaluated inside the try, so an exception derived from std::exception
                // becomes a rejection instead of leaving the pool task. Work passed to onPool
                // should therefore throw types of that family.
                resolve(work());
            } catch (std::exception& error) {
                reject(error);
            }
        });
    });
}

// Works on a thread where a context has been pushed, as ContextScope does on the calling thread
// for the length of a call into native code. Functions that need the context in a pool task call
// this first and capture the shared_ptr, which also keeps the context alive until the task is
// done. The throw lets callers use the result without a null check.
std::shared_ptr<lumo::JsCallingContext> currentContext() {
    auto context = lumo::JsCallingContext::current();
    if (!context) throw std::logic_error("no current context");
    return context;
}

// The `Later` functions give the same results as their direct counterparts but compute them on a
// pool thread. A failure of `divide` is thrown during the call itself, while that of `divideLater`
// arrives as a rejection with the same message.
void registerCalc(lumo::JsModuleManager& manager) {
    manager.createModule("calc")
        ->addTypedFunction("sum", [](double a, double b) { return a + b; }, {"a", "b"})
        ->addTypedFunction("divide",
                           [](double a, double b) {
                               // Floating-point division by zero does not throw; it would give
                               // infinity or NaN. The test also catches negative zero, which
                               // compares equal to 0.
                               if (b == 0) throw std::domain_error("division by zero");
                               return a / b;
                           },
                           {"a", "b"})
        ->addTypedFunction(
            "sumLater", [](double a, double b) { return onPool([a, b] { return json(a + b); }); },
            {"a", "b"})
        ->addTypedFunction("divideLater",
                           [](double a, double b) {
                               // The zero check sits inside the pool work on purpose: made before
                               // onPool, it would throw during the call and never travel through
                               // reject.
                               return onPool([a, b] {
                                   if (b == 0) throw std::domain_error("division by zero");
                                   return json(a / b);
                               });
                           },
                           {"a", "b"})
        ->addJsonWrappedFunction("echo", [](const json& args) { return args; })
        ->addJsonWrappedFunction("deep",
                                 [](const json& args) {
                                     json value = json::array();
                                     // Each pass wraps the value so far in one more array, so a
                                     // count of 2 turns [] into [[]] and then [[[]]], one level
                                     // more than the count. A count of zero or less gives [].
                                     // Moving the value avoids copying the whole nest at every
                                     // level.
                                     for (int i = 0; i < args.at(0).get<int>(); ++i)
                                         value = json::array({std::move(value)});
                                     return value;
                                 })
        ->addJsonWrappedFunction(
            "bigs",
            [](const json&) {
                // The three integers lie outside the range in which a JavaScript number can tell
                // all integers apart, up to 2^53. INT64_MAX and UINT64_MAX would be rounded as
                // doubles, whereas -(2^60) is a power of two that a double holds exactly. The 1.5
                // puts an ordinary fraction beside them.
                return json::array({INT64_MAX, UINT64_MAX, -(INT64_C(1) << 60), 1.5});
            })
        // (count, text): count copies of text with a byte that is no UTF-8 after it, and one NaN.
        ->addJsonWrappedFunction("badText", [](const json& args) {
            // The parentheses matter: they choose the constructor that repeats a value, where
            // braces would list the count and the text as two elements. With (2, "a") the array
            // holds "a" plus the byte 0xff twice, and the NaN added next makes three elements.
            json value(args.at(0).get<std::size_t>(), args.at(1).get<std::string>() + "\xff");
            // JSON has no notation for NaN, so this element cannot be carried faithfully as JSON
            // text.
            value.push_back(std::nan(""));
            return value;
        });
}

void registerCallbacks(lumo::JsModuleManager& manager) {
    manager
        .createModule("callbacks")
        // On the calling thread, which is the JavaScript thread.
        ->addJsonWrappedFunction("callNow",
                                 [](const json& args) {
                                     auto fn = args.at(0).get<Function>();
                                     // The callback runs before this returns, and its result is
                                     // handed back directly. Arguments travel as one array, hence
                                     // the wrapping of the single value.
                                     return fn(json::array({args.at(1)}));
                                 })
        // Reads its arguments again after JavaScript ran, which may have called in meanwhile.
        ->addJsonWrappedFunction("callThenArguments",
                                 [](const json& args) {
                                     // The callback's result is dropped. What matters is that
                                     // `args`, a reference to an array the host keeps, is still
                                     // intact afterwards: the host has one such array per nesting
                                     // level (ArgumentScope), so a call made from inside the
                                     // callback fills a different one.
                                     args.at(0).get<Function>()(json::array({args.at(1)}));
                                     return args;
                                 })
        // A synchronous call from a pool thread, which blocks it until JavaScript ran it.
        ->addJsonWrappedFunction(
            "callOnPool",
            [](const json& args) -> Sub {
                // Resolved here, while the host's context is current on this thread; the pool
                // thread has no context pushed for it.
                auto fn = args.at(0).get<Function>();
                // A copy, since `args` refers to an array that the host reuses for later calls and
                // the pool task may run after this function has returned.
                json value = args.at(1);
                return onPool([fn, value] { return fn(json::array({value})); });
            })
        // An asynchronous call from a pool thread: a JavaScript function that may return a
        // Promise.
        ->addJsonWrappedFunction(
            "callOnPoolAsync",
            [](const json& args) -> Sub {
                auto fn = args.at(0).get<SubscriptionFunction>();
                json value = args.at(1);
                return Sub([fn, value](Sub::ResolveCallback resolve, Sub::Reject reject) {
                    lumo::executor::asynchronous()->run([fn, value, resolve, reject] {
                        // The call into JavaScript is made from the pool task and gives a
                        // subscription of its own, whose outcome has to be passed on to the outer
                        // one.
                        auto call = fn(json::array({value}));
                        // Both outcomes are forwarded. Without the error handler, a rejection in
                        // JavaScript would leave the outer subscription waiting for ever.
                        call.then([resolve](json result) { resolve(result); })
                            .error([reject](std::exception& error) { reject(error); });
                        // Started last, because the outcome may come at once and both handlers
                        // must be in place by then.
                        call.start();
                    });
                });
            })
        // Calls `fn` from `count` pool tasks at once, each synchronously, and sums the results.
        ->addJsonWrappedFunction(
            "fanOut",
            [](const json& args) -> Sub {
                auto fn = args.at(0).get<Function>();
                int count = args.at(1).get<int>();
                std::vector<Sub> calls;
                // Each task captures its own `i` by value, so the callback receives 0 to count -
                // 1, in no fixed order between the tasks. With a callback that doubles its
                // argument and a count of 4, the results 0, 2, 4 and 6 add up to 12.
                for (int i = 0; i < count; ++i)
                    calls.push_back(onPool([fn, i] { return fn(json::array({i})); }));
                return lumo::all_of(calls).chain([](json results) {
                    double total = 0;
                    // A result that is not a number makes get throw here. The order in which the
                    // calls finished has no bearing on the sum.
                    for (auto& result : results) total += result.get<double>();
                    return Sub(json(total));
                });
            })
        ->addJsonWrappedFunction("hold",
                                 [](const json& args) {
                                     std::lock_guard<std::mutex> lock(heldMutex);
                                     // Returns the number under which callHeld and releaseHeld
                                     // find the pair again.
                                     held[++nextHeld] = {args.at(0), args.at(0).get<Function>()};
                                     return json(nextHeld);
                                 })
        ->addJsonWrappedFunction(
            "callHeld",
            [](const json& args) -> Sub {
                // Declared outside the block so that the callable is copied under the lock and
                // called after it is released. The mutex is not recursive and is also taken by
                // `hold`, which a callback may call.
                Function fn;
                {
                    std::lock_guard<std::mutex> lock(heldMutex);
                    // at() throws for an unknown number, where operator[] would quietly insert an
                    // empty callable.
                    fn = held.at(args.at(0).get<int>()).second;
                }
                json value = args.at(1);
                return onPool([fn, value] { return fn(json::array({value})); });
            })
        // Removes the function from the host, keeping the callable: calling it fails then.
        ->addJsonWrappedFunction("releaseHeld",
                                 [](const json& args) {
                                     json object;
                                     {
                                         std::lock_guard<std::mutex> lock(heldMutex);
                                         object = held.at(args.at(0).get<int>()).first;
                                     }
                                     // Called once the lock is released. The entry stays in
                                     // `held`, so callHeld still finds the callable and can show
                                     // what calling it does after the removal.
                                     lumo::JsCallingContext::removeFunction(object);
                                     return json();
                                 })
        ->addJsonWrappedFunction("makeAdder",
                                 [](const json& args) {
                                     double n = args.at(0).get<double>();
                                     // The token is never read by the adder. Capturing it ties the
                                     // count in liveCallables to the lifetime of the callable,
                                     // which is how a test can tell that a collected function was
                                     // let go.
                                     auto token = std::make_shared<Tracked>();
                                     // Converting a Function to json yields a function object,
                                     // which is what reaches JavaScript. The state stays here in
                                     // the closure: makeAdder(2) called with 3 gives 5.
                                     return json(Function([n, token](const json& more) {
                                         return json(n + more.at(0).get<double>());
                                     }));
                                 })
        ->addJsonWrappedFunction("makeAsyncAdder",
                                 [](const json& args) {
                                     double n = args.at(0).get<double>();
                                     auto token = std::make_shared<Tracked>();
                                     return json(SubscriptionFunction([n, token](const json& more) {
                                         // Read before the pool work is queued, since `more` is a
                                         // reference good for the length of this call.
                                         double m = more.at(0).get<double>();
                                         // Captures the two numbers and not the token, so an
                                         // addition still running on the pool does not keep the
                                         // callable counted as live.
                                         return onPool([n, m] { return json(n + m); });
                                     }));
                                 })
        ->addJsonWrappedFunction("liveCallables",
                                 [](const json&) { return json(liveCallables.load()); })
        // Calls the JavaScript function exposed under the name, through the context's caller.
        ->addJsonWrappedFunction("callExposed",
                                 [](const json& args) -> Sub {
                                     // The second argument is passed on whole as the argument
                                     // list, so the test gives an array here, unlike in callNow,
                                     // where the value is wrapped.
                                     return currentContext()->subscription(
                                         args.at(0).get<std::string>(), args.at(1));
                                 })
        ->addJsonWrappedFunction(
            "callExposedFromPool",
            [](const json& args) -> Sub {
                // Taken on the calling thread and captured, because current() would find no
                // context pushed by the host on the pool thread.
                auto context = currentContext();
                auto name = args.at(0).get<std::string>();
                json value = args.at(1);
                return Sub([context, name, value](Sub::ResolveCallback resolve,
                                                  Sub::Reject reject) {
                    lumo::executor::asynchronous()->run([context, name, value, resolve, reject] {
                        auto call = context->subscription(name, value);
                        call.then([resolve](json result) { resolve(result); })
                            .error([reject](std::exception& error) { reject(error); });
                        // As in callOnPoolAsync, the start follows the handlers so that an
                        // immediate outcome is not missed.
                        call.start();
                    });
                });
            })
        ->addJsonWrappedFunction("contextText",
                                 [](const json&) { return json(currentContext()->toString()); })
        // A function object as text, so that the host passes it on untouched.
        ->addJsonWrappedFunction(
            "functionObjectText",
            [](const json&) {
                return json(currentContext()
                                ->addFunction(Function([](const json&) { return json("reached"); }))
                                .dump());
            })
        ->addJsonWrappedFunction("callFunctionObject",
                                 [](const json& args) {
                                     auto fn = lumo::JsCallingContext::getFunction(args.at(0));
                                     // An object that resolves to nothing gives an empty callable;
                                     // the check turns that into a recognizable message before the
                                     // call is tried.
                                     if (!fn) throw std::runtime_error("nothing there");
                                     return fn(json::array());
                                 })
        ->addJsonWrappedFunction("slow",
                                 [](const json& args) -> Sub {
                                     int ms = args.at(0).get<int>();
                                     // The sleep takes place on the pool, so the JavaScript thread
                                     // stays free to run other work until the result arrives.
                                     return onPool([ms] {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                         return json(ms);
                                     });
                                 })
        // Settles only when cancelled; counted once cancelled and let go.
        ->addJsonWrappedFunction("never",
                                 [](const json&) -> Sub {
                                     // Both callbacks are ignored and not stored, so no outcome
                                     // can ever come from the work itself.
                                     Sub never([](Sub::ResolveCallback, Sub::Reject) {});
                                     never.finally([] { ++cancellations; });
                                     return never;
                                 })
        ->addJsonWrappedFunction("cancellations",
                                 [](const json&) { return json(cancellations.load()); });
}

// A class with a base, for objects registered in the calling environment's context.
struct Named {
    std::string name;
    // Virtual so that a Counter destroyed through a pointer to Named runs its full destructor.
    virtual ~Named() = default;
};

// The total lives in the native object and carries over between calls: add(2) and then add(3)
// return 2 and 5.
struct Counter : Named {
    double total = 0;
    double add(double amount) { return total += amount; }
};

// The two class descriptions are built once here and shared by every object: `create` captures
// `counters`, which keeps it alive for as long as the function is registered. Linking `named` as
// the base is what gives a Counter the `name` method without listing it again.
void registerObjects(lumo::JsModuleManager& manager) {
    auto named = std::make_shared<lumo::JsTypedClass<Named>>();
    named->method("name", [](const Named& self) { return self.name; });
    auto counters = std::make_shared<lumo::JsTypedClass<Counter>>();
    counters->base(named)
        .method("add", &Counter::add, {"amount"})
        .method("addLater",
                [](Counter& self, double amount) {
                    auto* counter = &self;
                    return onPool([counter, amount] { return json(counter->add(amount)); });
                },
                {"amount"})
        .method("fail", [](Counter&) -> double { throw std::runtime_error("counter failed"); });
    manager.createModule("objects")->addJsonWrappedFunction("create", [counters](const json& args) {
        auto counter = std::make_shared<Counter>();
        counter->name = args.at(0).get<std::string>();
        // The object goes into the context of the environment that made the call, so each
        // environment has its own set. JavaScript gets back just the name, under which the object
        // was registered.
        currentContext()->addObject(
            counter->name, std::make_shared<lumo::JsTypedObject<Counter>>(counters, counter));
        return json(counter->name);
    });
}

// Raw functions documented in every way the library allows, for the declarations.
void registerDocumented(lumo::JsModuleManager& manager) {
    // Shared by the functions for which the documentation matters and not the behaviour. at(0)
    // throws when there is no argument.
    auto first = [](const json& args) { return args.at(0); };
    manager.createModule("documented")
        ->addJsonWrappedFunction("join",
                                 [](const json& args) {
                                     // With no arguments the result is the empty string; a part
                                     // that is not a string makes get throw.
                                     std::string joined;
                                     for (const auto& part : args)
                                         joined += part.get<std::string>();
                                     return json(joined);
                                 })
        ->addFunctionDocumentation("join", "string join(string... parts)",
                                   "Joins the parts.\\nA comment would end here: */ but does not.")
        ->addJsonWrappedFunction("later",
                                 [](const json& args) -> Sub {
                                     json value = args.at(0);
                                     return onPool([value] { return value; });
                                 })
        ->addFunctionDocumentation("later", json("A text of its own."))
        ->addJsonWrappedFunction("shaped", first)
        ->addFunctionDocumentation("shaped", json{{"returns", "the first argument"}, {"since", 2}})
        ->addJsonWrappedFunction("listed", first)
        ->addFunctionDocumentation("listed", json::array({"an", "array"}))
        // Undocumented, though a longer name that contains it is documented.
        ->addJsonWrappedFunction("plain", first)
        ->addJsonWrappedFunction("plainer", first)
        ->addFunctionDocumentation("plainer", "any plainer(any x)", "Not plain's.");
}

// Work on a pool thread that outlives the environment that started it: it waits, calls the
// JavaScript function it was given, and records how that went once it has ended.
std::mutex leftoverMutex;
// At namespace scope, hence shared by the environments of the process: an outcome recorded after
// one environment has ended can still be read from another. Guarded by leftoverMutex.
std::vector<std::string> leftoverOutcomes;

void registerLeftover(lumo::JsModuleManager& manager) {
    manager.createModule("leftover")
        ->addJsonWrappedFunction("callLater",
                                 [](const json& args) -> Sub {
                                     auto fn = args.at(0).get<Function>();
                                     int ms = args.at(1).get<int>();
                                     return onPool([fn, ms] {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                         // Stands unless the call throws, in which case the
                                         // handler replaces it with the exception's message.
                                         std::string outcome = "called";
                                         // Caught here and not left to onPool, so that a failed
                                         // call is recorded too and the subscription resolves
                                         // either way.
                                         try {
                                             fn(json::array());
                                         } catch (const std::exception& error) {
                                             outcome = error.what();
                                         }
                                         // Taken after the sleep and the call, so `outcomes` is
                                         // never blocked while this task waits.
                                         std::lock_guard<std::mutex> lock(leftoverMutex);
                                         leftoverOutcomes.push_back(outcome);
                                         return json(outcome);
                                     });
                                 })
        ->addJsonWrappedFunction("outcomes", [](const json&) {
            std::lock_guard<std::mutex> lock(leftoverMutex);
            return json(leftoverOutcomes);
        });
}

// ---- Stress and lifetime tests of the host: calls into JavaScript waited for on pool threads,
// callbacks passed through typed and raw parameters, and callbacks that native code keeps.

// Typed callbacks kept between calls, by name; asynchronous ones by number; and the function
// object that a callback returned.
std::mutex keptMutex;
std::map<std::string, Function> kept;
// Numbered from 1 by nextKeptAsync, separately from the numbers that `hold` gives out.
std::map<int, SubscriptionFunction> keptAsync;
int nextKeptAsync = 0;
// A single slot: each takeReturned overwrites it, and it is null before the first. Guarded by
// keptMutex.
json returnedObject;

// Calls `call(item)` for each item on one pool thread, waiting for each, and resolves with the
// results; the first failure rejects with its message.
Sub eachOnPool(json items, std::function<json(const json&)> call) {
    return Sub([items, call](Sub::ResolveCallback resolve, Sub::Reject reject) {
        lumo::executor::asynchronous()->run([items, call, resolve, reject] {
            json results = json::array();
            try {
                // One call ends before the next begins, so the results stand in the order of the
                // items. No items give an empty array without any call.
                for (const auto& item : items) results.push_back(call(item));
            } catch (std::exception& error) {
                reject(error);
                // Without this return the subscription would be resolved after its rejection. With
                // items 1, 2, 3 and a failure at 2, the result for 1 is discarded and 3 is never
                // tried.
                return;
            }
            // Outside the try, so an exception from resolve itself is not turned into a second
            // settlement.
            resolve(results);
        });
    });
}

void registerStress(lumo::JsModuleManager& manager) {
    manager
        .createModule("stress")
        // {items, callback}: asynchronous calls of `callback`, each waited for on a pool thread.
        ->addJsonWrappedFunction("eachAsync",
                                 [](const json& args) -> Sub {
                                     // A reference into the arguments, good for the length of this
                                     // call; the callback is resolved and the items are copied
                                     // before the pool task needs them.
                                     const json& request = args.at(0);
                                     auto fn = request.at("callback").get<SubscriptionFunction>();
                                     return eachOnPool(request.at("items"), [fn](const json& item) {
                                         // get() blocks this pool thread until the subscription
                                         // settles and throws if it was rejected, which eachOnPool
                                         // turns into its own rejection.
                                         return fn(json::array({item})).get();
                                     });
                                 })
        // The same with synchronous calls.
        ->addJsonWrappedFunction("eachSync",
                                 [](const json& args) -> Sub {
                                     const json& request = args.at(0);
                                     auto fn = request.at("callback").get<Function>();
                                     return eachOnPool(request.at("items"), [fn](const json& item) {
                                         return fn(json::array({item}));
                                     });
                                 })
        // The same with the exposed function of that name, through the context's caller.
        ->addJsonWrappedFunction(
            "eachExposed",
            [](const json& args) -> Sub {
                auto context = currentContext();
                auto name = args.at(0).get<std::string>();
                return eachOnPool(args.at(1), [context, name](const json& item) {
                    // The exposed function is looked up by name again for each item, and each item
                    // is wrapped as the sole argument.
                    return context->subscription(name, json::array({item})).get();
                });
            })
        // A typed callback called at once, on the calling thread.
        ->addTypedFunction("tabulateNow",
                           [](int from, int to, Function f) {
                               // Both ends are included: 1 to 3 calls f with 1, 2 and 3. When
                               // `from` is greater than `to`, f is not called and the result is an
                               // empty array.
                               json values = json::array();
                               for (int x = from; x <= to; ++x)
                                   values.push_back(f(json::array({x})));
                               return values;
                           },
                           {"from", "to", "f"})
        // A typed callback called from a pool thread.
        ->addTypedFunction("tabulate",
                           [](int from, int to, Function f) {
                               json items = json::array();
                               // The same inclusive range as in tabulateNow, but listed
                               // beforehand, since the calls are made later on the pool.
                               for (int x = from; x <= to; ++x) items.push_back(x);
                               return eachOnPool(
                                   items, [f](const json& x) { return f(json::array({x})); });
                           },
                           {"from", "to", "f"})
        // A raw function that resolves its callback and calls it once.
        ->addJsonWrappedFunction(
            "applyRaw",
            [](const json& args) { return args.at(0).get<Function>()(json::array({args.at(1)})); })
        // A raw function that only looks at its callback.
        ->addJsonWrappedFunction(
            "ignore", [](const json& args) { return json(args.is_array() ? args.size() : 0); })
        // The arguments as text: function objects as they reached native code.
        ->addJsonWrappedFunction("asText", [](const json& args) { return json(args.dump()); })
        // Resolves the function object given as text and calls it.
        ->addJsonWrappedFunction(
            "callText",
            [](const json& args) {
                // Takes the text of a single function object, whereas asText gives the text of the
                // whole argument array. Resolving the parsed copy shows that the object's content
                // alone identifies the function. Malformed text makes parse throw.
                auto object = json::parse(args.at(0).get<std::string>());
                return lumo::JsCallingContext::getFunction(object)(json::array({args.at(1)}));
            })
        // A typed callback kept under a name, called later from a pool thread, and dropped.
        ->addTypedFunction("keep",
                           [](std::string name, Function f) {
                               std::lock_guard<std::mutex> lock(keptMutex);
                               // A name already in use gets the new callable, and the table lets
                               // go of the previous one.
                               kept[name] = std::move(f);
                           },
                           {"name", "f"})
        ->addTypedFunction("callKept",
                           [](std::string name, json value) {
                               Function f;
                               {
                                   std::lock_guard<std::mutex> lock(keptMutex);
                                   // Copied, so a dropKept that comes before the pool task has run
                                   // does not take the callable away from it.
                                   f = kept.at(name);
                               }
                               return onPool([f, value] { return f(json::array({value})); });
                           },
                           {"name", "value"})
        ->addTypedFunction(
            "dropKept",
            [](std::string name) {
                // Outlives the locked block, so the callable is moved out under the lock but never
                // destroyed under it.
                Function dropped;
                {
                    std::lock_guard<std::mutex> lock(keptMutex);
                    auto entry = kept.find(name);
                    // An unknown name is reported as false, unlike in callKept, where at() throws.
                    if (entry == kept.end()) return false;
                    dropped = std::move(entry->second);
                    kept.erase(entry);
                }
                // Released on a pool thread, as native code may do.
                lumo::executor::asynchronous()->run([dropped = std::move(dropped)] {});
                // True means that the name is gone from the table; the callable itself may still
                // be waiting for the pool to release it.
                return true;
            },
            {"name"})
        ->addJsonWrappedFunction("holdAsync",
                                 [](const json& args) {
                                     std::lock_guard<std::mutex> lock(keptMutex);
                                     keptAsync[++nextKeptAsync] =
                                         args.at(0).get<SubscriptionFunction>();
                                     return json(nextKeptAsync);
                                 })
        // Calls the kept asynchronous callback from a pool thread.
        ->addJsonWrappedFunction(
            "callHeldAsync",
            [](const json& args) -> Sub {
                SubscriptionFunction fn;
                {
                    std::lock_guard<std::mutex> lock(keptMutex);
                    fn = keptAsync.at(args.at(0).get<int>());
                }
                json value = args.at(1);
                // The blocking get() runs on the pool thread, leaving the JavaScript thread free
                // to run the callback and settle its Promise.
                return onPool([fn, value] { return fn(json::array({value})).get(); });
            })
        // Keeps the function object that `callback` returns, to call and remove later.
        ->addJsonWrappedFunction("takeReturned",
                                 [](const json& args) {
                                     // Called before the lock is taken: the callback runs
                                     // JavaScript on this very thread, and if that called `keep`
                                     // or another function using keptMutex, the thread would wait
                                     // for itself.
                                     json object = args.at(0).get<Function>()(json::array());
                                     std::lock_guard<std::mutex> lock(keptMutex);
                                     returnedObject = object;
                                     // Returned as text, so the test sees the function object
                                     // itself.
                                     return json(object.dump());
                                 })
        ->addJsonWrappedFunction(
            "callReturned",
            [](const json& args) -> Sub {
                json object;
                {
                    std::lock_guard<std::mutex> lock(keptMutex);
                    object = returnedObject;
                }
                // Resolved here, where the host's context is current.
                auto fn = lumo::JsCallingContext::getFunction(object);
                json value = args.at(0);
                return onPool([fn, value] { return fn(json::array({value})); });
            })
        ->addJsonWrappedFunction("removeReturned",
                                 [](const json&) {
                                     json object;
                                     {
                                         std::lock_guard<std::mutex> lock(keptMutex);
                                         object = returnedObject;
                                     }
                                     // The slot keeps its value, so a later callReturned presents
                                     // the same object again after its removal.
                                     lumo::JsCallingContext::removeFunction(object);
                                     return json();
                                 })
        // Calls `callback` asynchronously from a pool thread and resolves with the message it
        // was rejected with, or with its value.
        ->addJsonWrappedFunction("rejection",
                                 [](const json& args) -> Sub {
                                     auto fn = args.at(0).get<SubscriptionFunction>();
                                     return onPool([fn] {
                                         try {
                                             // The double braces make an object with one member;
                                             // single braces would make an array of two elements.
                                             return json{{"value", fn(json::array()).get()}};
                                         } catch (std::exception& error) {
                                             // A rejection is turned into an ordinary result, so
                                             // the test compares {"message": ...} with {"value":
                                             // ...} and the outer subscription resolves in both
                                             // cases.
                                             return json{{"message", error.what()}};
                                         }
                                     });
                                 })
        // The same for a synchronous call.
        ->addJsonWrappedFunction("syncFailure",
                                 [](const json& args) -> Sub {
                                     auto fn = args.at(0).get<Function>();
                                     return onPool([fn] {
                                         try {
                                             // No get() here: a synchronous call returns the value
                                             // itself, and a JavaScript exception surfaces as a
                                             // C++ one from the call.
                                             return json{{"value", fn(json::array())}};
                                         } catch (std::exception& error) {
                                             return json{{"message", error.what()}};
                                         }
                                     });
                                 })
        // The same for the exposed function of that name.
        ->addJsonWrappedFunction("exposedRejection", [](const json& args) -> Sub {
            auto context = currentContext();
            auto name = args.at(0).get<std::string>();
            return onPool([context, name] {
                try {
                    // Both the lookup by name and the wait lie inside the try, so a failure of
                    // either is reported as the message.
                    return json{{"value", context->subscription(name, json::array()).get()}};
                } catch (std::exception& error) {
                    return json{{"message", error.what()}};
                }
            });
        });
}

// The variable exists for its initializer, which runs when the library is loaded and registers the
// modules before a test asks for them. It has to stay below the mutexes and tables: within one
// source file, such objects are initialized in the order of their definitions.
const bool registered = [] {
    auto manager = lumo::JsModuleManager::getJsModuleManager();
    registerCalc(*manager);
    registerCallbacks(*manager);
    registerObjects(*manager);
    registerDocumented(*manager);
    registerLeftover(*manager);
    registerStress(*manager);
    return true;
}();

}  // namespace
