// The lock of the asynchronous machinery.
#pragma once

#include <mutex>

namespace lumo::detail {

// Lifecycle of every subscription, timers, installed executors and timer factory, and all-of
// flags.
extern std::recursive_mutex asyncMutex;

}  // namespace lumo::detail
