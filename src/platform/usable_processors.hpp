// How many threads the process may run at once (Linux).
#pragma once

#include <cstddef>

namespace lumo::detail::platform {

// The processors of this thread's affinity mask, fewer where the process's control group caps
// its processor time (rounded up); at least 1. The hardware's count when neither can be read.
std::size_t usableProcessors();

}  // namespace lumo::detail::platform
