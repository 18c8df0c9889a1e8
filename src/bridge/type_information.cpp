#include <string>

#include "lumo/typed.hpp"

namespace lumo {

namespace {

// What a typed registration stored with the function, or null for any other function.
const json* recordOf(const JsFunctionContainer::Function& function) {
    if (const auto* typed = function.target<detail::Described<json(const json&)>>()) {
        return &typed->information();
    }
    if (const auto* taking = function.target<detail::TakingFunction>()) {
        if (const auto* typed = taking->function().target<detail::Described<json(json &&)>>()) {
            return &typed->information();
        }
    }
    return nullptr;
}

const json* recordOf(const JsFunctionContainer::SubscriptionFunction& function) {
    if (const auto* typed =
            function.target<detail::Described<lumo::subscription<json>(const json&)>>()) {
        return &typed->information();
    }
    return nullptr;
}

}  // namespace

// Read from the functions themselves, so it is what a request reaches now, under the names the
// registry gives the modules.
json typeInformation() {
    json result = json::object();
    for (const auto& [moduleName, module] :
         JsModuleManager::getJsModuleManager()->getRegisteredModules()) {
        if (!module) continue;
        json functions = json::object();
        const auto& synchronous = module->getFunctions();
        for (const auto& [name, function] : synchronous) {
            if (const json* record = recordOf(function)) functions[name] = *record;
        }
        for (const auto& [name, function] : module->getSubscriptions()) {
            // A synchronous function of the same name is the one called.
            if (synchronous.count(name) != 0) continue;
            if (const json* record = recordOf(function)) functions[name] = *record;
        }
        if (!functions.empty()) result[moduleName] = std::move(functions);
    }
    return result;
}

}  // namespace lumo
