// The module the Node benchmarks call through lumo: the same sums as the anchor's, and a large
// value each way.
#include <mutex>

#include "lumo/lumo.hpp"

namespace {

using lumo::json;

double sum(double a, double b) {
    return a + b;
}

// Settled from a pool thread, as the anchor's from its own thread.
lumo::subscription<double> sumLater(double a, double b) {
    using Later = lumo::subscription<double>;
    return Later([a, b](Later::ResolveCallback resolve, Later::Reject) {
        lumo::executor::asynchronous()->run([a, b, resolve] { resolve(a + b); });
    });
}

// What `keep` was given, for `kept` to answer with.
std::mutex keptMutex;
json keptValue;

const bool registered = [] {
    lumo::JsModuleManager::getJsModuleManager()
        ->createModule("calc")
        ->addTypedFunction("sum", &sum, {"a", "b"}, "Returns a + b.")
        ->addTypedFunction("sumLater", &sumLater, {"a", "b"}, "Returns a + b, later.")
        // The argument's size, so that taking a large value costs what converting it costs.
        ->addJsonWrappedFunction("weigh", [](const json& args) -> json { return args[0].size(); })
        ->addJsonWrappedFunction("keep",
                                 [](const json& args) -> json {
                                     std::lock_guard<std::mutex> lock(keptMutex);
                                     keptValue = args[0];
                                     return nullptr;
                                 })
        ->addJsonWrappedFunction("kept",
                                 [](const json&) -> json {
                                     std::lock_guard<std::mutex> lock(keptMutex);
                                     return keptValue;
                                 })
        // What `kept` costs before the host converts anything: the copy, made and destroyed.
        ->addJsonWrappedFunction("keptCopy", [](const json&) -> json {
            std::lock_guard<std::mutex> lock(keptMutex);
            json copy = keptValue;
            return copy.size();
        });
    return true;
}();

}  // namespace
