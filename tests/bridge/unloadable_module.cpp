// A module library whose answer comes from a pool task of its own, built with lumo_add_module.
#include <chrono>
#include <thread>

#include <lumo/lumo.hpp>

namespace {

lumo::subscription<int> echoLater(int value, int milliseconds) {
    using Later = lumo::subscription<int>;
    return Later([value, milliseconds](Later::ResolveCallback resolve, Later::Reject) {
        lumo::executor::asynchronous()->run([value, milliseconds, resolve] {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            resolve(value);
        });
    });
}

// The count lives in the host's manager: a library loaded again after a real unload would
// register once more.
const bool registered = [] {
    auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("unloadable");
    const auto& variables = module->getVariables();
    const auto earlier = variables.find("registrations");
    const int registrations = earlier == variables.end() ? 1 : earlier->second.get<int>() + 1;
    module->addTypedFunction("echoLater", &echoLater, {"value", "milliseconds"})
        ->addTypedFunction("twice", [](int x) { return 2 * x; }, {"x"})
        ->addJsonGlobalVariable("registrations", registrations);
    return true;
}();

}  // namespace
