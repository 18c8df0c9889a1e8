// The module the Node benchmarks call through lumo: the same sums as the anchor's.
#include "lumo/lumo.hpp"

namespace {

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

const bool registered = [] {
    lumo::JsModuleManager::getJsModuleManager()
        ->createModule("calc")
        ->addTypedFunction("sum", &sum, {"a", "b"}, "Returns a + b.")
        ->addTypedFunction("sumLater", &sumLater, {"a", "b"}, "Returns a + b, later.");
    return true;
}();

}  // namespace
