// A module library: registers "loaded" when the host loads it.
#include <lumo/lumo.hpp>

namespace {

const bool registered = [] {
    lumo::JsModuleManager::getJsModuleManager()->createModule("loaded")->addTypedFunction(
        "twice", [](int x) { return 2 * x; }, {"x"});
    return true;
}();

}  // namespace
