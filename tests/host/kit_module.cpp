/*
 * Registers the module "kit", whose functions answer at once, after a delay, or not until they are
 * cancelled. Several of them take a function object from the arguments and call it on the current
 * thread or on a pool thread. "keep" stores one such function in state shared by the file, where
 * "drop", "removeKept", "callKeptLater", "callKeptSync" and callKept find it. One mutex guards
 * that state and is released before a kept function is called. registerOnce has to run before a
 * test calls the module.
 */
#include "kit_module.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "lumo/lumo.hpp"

namespace kit {

// Only ever counts up, so a test compares it with the value it read beforehand.
std::atomic<int> cancellations{0};

namespace {

using lumo::json;
using Function = lumo::JsCallingContext::Function;
using Sub = lumo::subscription<json>;

std::mutex keptMutex;
Function kept;
json keptObject;
std::string blockedOutcome;

// Returns a copy so that the call itself runs without the lock; a kept function that led back to
// "keep" or "drop" would otherwise block on the same mutex.
Function keptFunction() {
    std::lock_guard<std::mutex> lock(keptMutex);
    return kept;
}

// The delay is slept on the pool thread, which stays occupied for that time. What `work` throws
// becomes a rejection if it derives from std::exception.
Sub onPool(std::function<json()> work, int milliseconds = 0) {
    return Sub([work, milliseconds](Sub::ResolveCallback resolve, Sub::Reject reject) {
        lumo::executor::asynchronous()->run([work, milliseconds, resolve, reject] {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            try {
                resolve(work());
            } catch (std::exception& error) {
                reject(error);
            }
        });
    });
}

}  // namespace

json callKept(const json& args) {
    Function fn = keptFunction();
    if (!fn) throw std::runtime_error("nothing kept");
    return fn(args);
}

std::string lastBlockedOutcome() {
    std::lock_guard<std::mutex> lock(keptMutex);
    return blockedOutcome;
}

void resetBlockedOutcome() {
    std::lock_guard<std::mutex> lock(keptMutex);
    blockedOutcome.clear();
}

void registerOnce() {
    // A static local is initialised once even when threads race, so each test can call this first
    // without registering "kit" twice.
    static const bool registered = [] {
        auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("kit");
        module->addTypedFunction("sum", [](double a, double b) { return a + b; }, {"a", "b"});
        module->addFunction("later", [](const json& args) -> Sub {
            // Copied because the pool job runs after this function has returned: args ["x", 5]
            // resolve to "x" after about 5 ms.
            json value = args.at(0);
            return onPool([value] { return value; }, args.at(1).get<int>());
        });
        module->addFunction("forever", [](const json&) -> Sub {
            Sub never([](Sub::ResolveCallback, Sub::Reject) {});
            // What native work sees of a cancel: its own subscription rejected.
            never.error([](std::exception&) { ++cancellations; });
            return never;
        });
        // The client's function, called on this pool thread while the call waits.
        module->addFunction("callSync", [](const json& args) -> json {
            Function fn = args.at(0);
            return fn(json::array({args.at(1)}));
        });
        // The client's function as a subscription, started from another pool thread.
        module->addFunction("callOnPool", [](const json& args) -> Sub {
            lumo::JsCallingContext::SubscriptionFunction fn = args.at(0);
            json argument = args.at(1);
            return Sub([fn, argument](Sub::ResolveCallback resolve, Sub::Reject reject) {
                lumo::executor::asynchronous()->run([fn, argument, resolve, reject] {
                    // The handlers are attached before start(), so an inner call that settles at
                    // once still reaches the outer subscription.
                    Sub inner = fn(json::array({argument}));
                    inner.then([resolve](const json& value) { resolve(json(value)); })
                        .error([reject](std::exception& error) { reject(error); });
                    inner.start();
                });
            });
        });
        module->addFunction("byName", [](const json& args) -> Sub {
            return lumo::JsCallingContext::current()->subscription(args.at(0).get<std::string>(),
                                                                   args.at(1));
        });
        module->addFunction("keep", [](const json& args) -> json {
            // Converted before the lock is taken, so if this throws, the function kept earlier
            // stays in place.
            Function fn = args.at(0);
            std::lock_guard<std::mutex> lock(keptMutex);
            kept = std::move(fn);
            keptObject = args.at(0);
            return nullptr;
        });
        module->addFunction("drop", [](const json&) -> json {
            // Declared before the lock and so destroyed after it is released: whatever the last
            // copy sets off when it goes runs without the mutex held.
            Function gone;
            std::lock_guard<std::mutex> lock(keptMutex);
            gone.swap(kept);
            return nullptr;
        });
        module->addFunction("removeKept", [](const json&) -> json {
            json object;
            {
                std::lock_guard<std::mutex> lock(keptMutex);
                object = keptObject;
            }
            lumo::JsCallingContext::removeFunction(object);
            return nullptr;
        });
        module->addFunction("callKeptLater", [](const json& args) -> Sub {
            json argument = args;
            return onPool([argument] { return callKept(argument); }, 1);
        });
        // Blocks its pool thread on the client and records what it saw.
        module->addFunction("callKeptSync", [](const json& args) -> json {
            // callKept takes the mutex itself, so it must be done before the lock below. A failure
            // is returned as text too, so the client sees a successful call either way.
            std::string outcome;
            try {
                outcome = callKept(args).dump();
            } catch (const std::exception& error) {
                outcome = error.what();
            }
            std::lock_guard<std::mutex> lock(keptMutex);
            blockedOutcome = outcome;
            return outcome;
        });
        module->addFunction("adder", [](const json& args) -> json {
            const double n = args.at(0).get<double>();
            // The lambda keeps its own copy of n: adder(10) called with 5 gives 15.
            return Function([n](const json& more) -> json { return n + more.at(0).get<double>(); });
        });
        return true;
    }();
    (void)registered;
}

}  // namespace kit
