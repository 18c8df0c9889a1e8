// What the DLL's entry point learns from the loader.
#pragma once

#include <windows.h>

namespace lumo::detail::platform {

// This DLL, for the thread pool to keep it loaded while its callbacks run.
HMODULE libraryModule();

// True once the process ends rather than the library being unloaded: the other threads are
// gone by then, ended wherever they were, so nothing may wait for them nor destroy what they
// held.
bool processIsEnding();

}  // namespace lumo::detail::platform
