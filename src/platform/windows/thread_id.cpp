/*
 * Gives the calling thread's Windows identifier, widened to 64 bits.
 */
#include "platform/thread_id.hpp"

#include <windows.h>

namespace lumo::detail {

std::uint64_t currentThreadId() {
    return GetCurrentThreadId();
}

}  // namespace lumo::detail
