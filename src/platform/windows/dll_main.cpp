#include <atomic>

#include "platform/windows/library_state.hpp"

namespace lumo::detail::platform {

namespace {

// Constant-initialised, so that they hold from the first call to the last.
std::atomic<HMODULE> module{nullptr};
std::atomic<bool> ending{false};

}  // namespace

HMODULE libraryModule() {
    return module.load();
}

bool processIsEnding() {
    return ending.load();
}

}  // namespace lumo::detail::platform

// The C runtime calls it after the constructors at load and before the destructors at unload.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    using namespace lumo::detail::platform;
    if (reason == DLL_PROCESS_ATTACH) {
        module.store(instance);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        ending.store(true);
    }
    return TRUE;
}
