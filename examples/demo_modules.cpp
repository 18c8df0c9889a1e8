// The demo's modules: a calculator and a few text functions.
#include "demo_modules.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "lumo/lumo.hpp"

namespace demo {

using lumo::json;

namespace {

double sum(double a, double b) {
    return a + b;
}

double subtract(double a, double b) {
    return a - b;
}

double divide(double a, double b) {
    // Division of doubles by zero gives an infinity or NaN rather than an error, so the failure
    // has to be raised by hand. The comparison also holds for -0.0.
    if (b == 0) throw std::domain_error("division by zero");
    return a / b;
}

// The same function, answered later from a pool thread.
template <class Compute>
auto later(Compute compute) {
    // Compute and the operands are captured by value at each level, since the task may run on the
    // pool thread after this callable and its caller's arguments are gone.
    return [compute](double a, double b) {
        using Later = lumo::subscription<double>;
        return Later([compute, a, b](Later::ResolveCallback resolve, Later::Reject reject) {
            lumo::executor::asynchronous()->run([compute, a, b, resolve, reject] {
                // Carries a failure from the pool thread to the subscription: for divideLater with
                // 1 and 0, compute throws std::domain_error, resolve is never reached and reject
                // gets the error.
                try {
                    resolve(compute(a, b));
                } catch (std::exception& error) {
                    reject(error);
                }
            });
        });
    };
}

void registerCalculator(lumo::JsModuleManager& manager) {
    // One list of parameter names serves all five functions, as each takes a and b in this order.
    const std::vector<std::string> ab = {"a", "b"};
    manager.createModule("calc")
        ->addTypedFunction("sum", &sum, ab, "Returns a + b.")
        ->addTypedFunction("subtract", &subtract, ab, "Returns a - b.")
        ->addTypedFunction("divide", &divide, ab, "Returns a / b.\\nFails when b is 0.")
        ->addTypedFunction("sumLater", later(&sum), ab,
                           "Returns a + b, computed on another thread.")
        ->addTypedFunction("divideLater", later(&divide), ab,
                           "Returns a / b, computed on another thread.")
        ->addJsonGlobalVariable("pi", 3.141592653589793);
}

void registerText(lumo::JsModuleManager& manager) {
    // Kept in a variable, unlike the calculator's module, because expand below needs a weak
    // pointer to it.
    auto text = manager.createModule("text");
    text->addTypedFunction(
            "upper", [](const std::string& line) { return lumo::toUpper(line); }, {"text"},
            "Upper-case copy.")
        ->addTypedFunction(
            "split",
            [](const std::string& line, const std::string& delimiter) {
                return lumo::split(line, delimiter);
            },
            {"text", "delimiter"}, "The fields of text between delimiters.")
        // The raw form: the whole argument value, read by hand. References name the module's
        // own variables, never the process environment. Weak, so that the module and its own
        // function do not keep each other alive.
        ->addJsonWrappedFunction(
            "expand",
            [weak = std::weak_ptr(text)](const json& args) -> json {
                // Looked up on each call, not at registration, so the variables added further down
                // the chain are found too.
                const auto& variables = weak.lock()->getVariables();
                // Takes the template from the first element, and at() throws if args is not an
                // array or is empty. With ["hi ${user}"] the callback is asked for user and
                // returns "ann", giving "hi ann". A name that is unknown, or whose variable is not
                // a string, yields an empty string.
                return lumo::replaceWithEnv(args.at(0).get<std::string>(), [&](const char* name) {
                    auto value = variables.find(name);
                    return value != variables.end() && value->second.is_string()
                               ? value->second.get<std::string>()
                               : std::string();
                });
            })
        ->addFunctionDocumentation("expand", "string expand(string template)",
                                   "Replaces each ${name} by the module variable name.")
        ->addJsonGlobalVariable("user", "ann")
        ->addJsonGlobalVariable("greeting", "hello ${user}")
        ->addJsonGlobalVariable("loop", "${loop}!");
}

}  // namespace

// Both modules go into the manager passed in, and neither uses the other, so their order here is
// free.
void registerModules(lumo::JsModuleManager& manager) {
    registerCalculator(manager);
    registerText(manager);
}

}  // namespace demo
