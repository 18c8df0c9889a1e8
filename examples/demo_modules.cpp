// The demo's modules: a calculator and a few text functions.
#include "demo_modules.hpp"

#include <stdexcept>
#include <string>

#include "lumo/lumo.hpp"

namespace demo {

using lumo::json;

namespace {

double number(const json& args, std::size_t index) {
    return args.at(index).get<double>();
}

void registerCalculator(lumo::JsModuleManager& manager) {
    namespace checks = lumo::JSON::__implementation;
    auto binary = [](double (*op)(double, double)) {
        return [op](const json& args) -> json {
            checks::check_arg_is_array(args);
            checks::check_function_args_size(args.size(), 2);
            return op(number(args, 0), number(args, 1));
        };
    };
    // The same function, answered later from a pool thread.
    auto later = [](std::function<json(const json&)> compute) {
        return [compute](const json& args) {
            return lumo::subscription<json>(
                [compute, args](std::function<void(const json&)> resolve,
                                std::function<void(std::exception&)> reject) {
                    lumo::executor::asynchronous()->run([compute, args, resolve, reject] {
                        try {
                            resolve(compute(args));
                        } catch (std::exception& error) {
                            reject(error);
                        }
                    });
                });
        };
    };
    auto divide = binary([](double a, double b) {
        if (b == 0) throw std::domain_error("division by zero");
        return a / b;
    });
    manager.createModule("calc")
        ->addJsonWrappedFunction("sum", binary([](double a, double b) { return a + b; }))
        ->addFunctionDocumentation("sum", "number sum(number a, number b)", "Returns a + b.")
        ->addJsonWrappedFunction("subtract", binary([](double a, double b) { return a - b; }))
        ->addFunctionDocumentation("subtract", "number subtract(number a, number b)",
                                   "Returns a - b.")
        ->addJsonWrappedFunction("divide", divide)
        ->addFunctionDocumentation("divide", "number divide(number a, number b)",
                                   "Returns a / b.\\nFails when b is 0.")
        ->addJsonWrappedFunction("sumLater",
                                 later(binary([](double a, double b) { return a + b; })))
        ->addFunctionDocumentation("sumLater", "number sumLater(number a, number b)",
                                   "Returns a + b, computed on another thread.")
        ->addJsonWrappedFunction("divideLater", later(divide))
        ->addFunctionDocumentation("divideLater", "number divideLater(number a, number b)",
                                   "Returns a / b, computed on another thread.")
        ->addJsonGlobalVariable("pi", 3.141592653589793);
}

void registerText(lumo::JsModuleManager& manager) {
    auto text = manager.createModule("text");
    text->addJsonWrappedFunction(
            "upper",
            [](const json& args) -> json { return lumo::toUpper(args.at(0).get<std::string>()); })
        ->addFunctionDocumentation("upper", "string upper(string text)", "Upper-case copy.")
        ->addJsonWrappedFunction("split",
                                 [](const json& args) -> json {
                                     return lumo::split(args.at(0).get<std::string>(),
                                                        args.at(1).get<std::string>());
                                 })
        ->addFunctionDocumentation("split", "array split(string text, string delimiter)",
                                   "The fields of text between delimiters.")
        // References name the module's own variables, never the process environment.
        // Weak, so that the module and its own function do not keep each other alive.
        ->addJsonWrappedFunction(
            "expand",
            [weak = std::weak_ptr(text)](const json& args) -> json {
                const auto& variables = weak.lock()->getVariables();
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

void registerModules(lumo::JsModuleManager& manager) {
    registerCalculator(manager);
    registerText(manager);
}

}  // namespace demo
