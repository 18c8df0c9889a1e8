// A module library whose registration throws: reported as the README shows, or, with
// LUMO_UNGUARDED_REGISTRATION, left to escape its static initializer.
#include <cstdio>
#include <stdexcept>

#include "lumo/lumo.hpp"

namespace {

using lumo::json;

void registerBroken() {
    lumo::JsModuleManager::getJsModuleManager()->createModule("broken")->addJsonWrappedFunction(
        "half", [](const json&) { return json("registered"); });
    throw std::runtime_error("the configuration is missing");
}

#ifdef LUMO_UNGUARDED_REGISTRATION
const bool registered = (registerBroken(), true);
#else
const bool registered = [] {
    try {
        registerBroken();
        return true;
    } catch (const std::exception& error) {
        lumo::JsModuleManager::getJsModuleManager()->removeModule("broken");
        std::fprintf(stderr, "failing_module: the module 'broken' is not registered: %s\n",
                     error.what());
        return false;
    }
}();
#endif

}  // namespace
