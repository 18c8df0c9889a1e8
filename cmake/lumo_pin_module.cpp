// Compiled into a Windows module library: pins the DLL as it is loaded, so that FreeLibrary
// leaves it mapped (the counterpart of linking with -z nodelete).
#include <windows.h>

namespace {

const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
               reinterpret_cast<LPCWSTR>(&pinned), &self) != 0;
}();

}  // namespace
