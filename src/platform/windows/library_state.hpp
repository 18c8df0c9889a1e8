// What the DLL's entry point learns from the loader.
#pragma once

#include <windows.h>

namespace lumo::detail::platform {

// This DLL, for the thread pool to keep it loaded while its callbacks run.
HMODULE libraryModule();

}  // namespace lumo::detail::platform
