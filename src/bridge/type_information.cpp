#include "lumo/typed.hpp"

namespace lumo {

// Read from the modules themselves, under the names the registry gives them.
json typeInformation() {
    json result = json::object();
    for (const auto& [name, module] :
         JsModuleManager::getJsModuleManager()->getRegisteredModules()) {
        if (!module) continue;
        const auto& records = detail::TypedRegistration::records(*module);
        if (records.empty()) continue;
        json& functions = result[name] = json::object();
        for (const auto& [function, information] : records) functions[function] = information;
    }
    return result;
}

}  // namespace lumo
