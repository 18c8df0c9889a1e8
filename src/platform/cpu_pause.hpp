// A hint to the processor that the thread is spinning, which frees the core for its sibling
// and costs the lock holder less than a busy loop; hand-written because the standard has none.
#pragma once

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

namespace lumo::detail::platform {

inline void cpuPause() {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_pause();
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace lumo::detail::platform
