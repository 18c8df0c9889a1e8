// Per-thread data released when its thread ends. The data itself lives behind a trivially
// destroyed pointer: MinGW's emulated thread-locals crash at thread exit when they have
// destructors.
#pragma once

namespace lumo::detail::platform {

// Calls `release(object)` on the calling thread as it ends; later registrations first.
void releaseAtThreadExit(void* object, void (*release)(void*));

}  // namespace lumo::detail::platform
