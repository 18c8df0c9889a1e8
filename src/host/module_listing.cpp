#include "lumo/host.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "lumo/bridge.hpp"

namespace lumo {

json moduleNames() {
    std::vector<std::string> names =
        JsModuleManager::getJsModuleManager()->getRegisteredModuleNames();
    std::sort(names.begin(), names.end());
    return names;
}

json moduleFunctions() {
    json result = json::object();
    for (const auto& registered : JsModuleManager::getJsModuleManager()->getRegisteredModules()) {
        const auto& module = registered.second;
        json& functions = result[registered.first] = json::object();
        auto describe = [&](const std::string& name, bool async) {
            if (name == "help" || functions.contains(name)) return;
            json entry = {{"async", async}};
            // A name without an entry of its own gives an array of the entries that contain it.
            json documentation = module->getDocumentation(name);
            if (!documentation.is_array())
                entry["documentation"] =
                    documentation.dump(-1, ' ', false, json::error_handler_t::replace);
            functions[name] = std::move(entry);
        };
        // A name in both tables is called as the synchronous function.
        for (const auto& function : module->getFunctions()) describe(function.first, false);
        for (const auto& function : module->getSubscriptions()) describe(function.first, true);
    }
    return result;
}

}  // namespace lumo
