#include <atomic>

#include "platform/windows/library_state.hpp"

namespace lumo::detail::platform {

namespace {

// Constant-initialised, so that it holds from the first call to the last.
std::atomic<HMODULE> module{nullptr};

}  // namespace

HMODULE libraryModule() {
    return module.load();
}

}  // namespace lumo::detail::platform

// The C runtime's entry: it runs the constructors before DllMain at load, and the destructors
// after it at unload.
extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved);

// The DLL's entry point, set at link time. When the process ends, Windows has already ended
// the other threads wherever they were, maybe holding a lock or the heap's; as Windows
// advises, nothing is destroyed then and the system takes the memory back. Log lines are
// flushed as they end, so none is lost.
extern "C" BOOL WINAPI lumoDllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
    return DllMainCRTStartup(instance, reason, reserved);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        lumo::detail::platform::module.store(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
