// What the pool's tests reach inside the library. The library exports none of it: these are
// built into the twin of the library that those tests link (tests/CMakeLists.txt).
#pragma once

#include <chrono>
#include <functional>
#include <future>

#include "lumo/macros.hpp"
#include "platform/thread_pool.hpp"

namespace lumo::detail::platform {

// Starts `task` at once on a pool thread and never waits for it. The future becomes ready
// when the task has ended and holds what it threw. Tasks may block on one another: the pool
// adds threads rather than deadlock.
LUMO_API std::future<void> runOnPool(std::function<void()> task);

LUMO_API PoolStats poolStats();
// How long an idle thread stays: beyond the core, and within it.
LUMO_API void setPoolIdleTimes(std::chrono::milliseconds extraThreads,
                               std::chrono::milliseconds coreThreads);

}  // namespace lumo::detail::platform
