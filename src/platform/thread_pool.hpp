// The process-wide thread pool that stands in for the system pool Linux does not have.
#pragma once

#include <functional>
#include <future>

namespace lumo::detail::platform {

// Starts `task` at once on a pool thread and never waits for it. The future becomes ready
// when the task has ended and holds what it threw. Tasks may block on one another: the pool
// adds threads rather than deadlock.
std::future<void> runOnPool(std::function<void()> task);

}  // namespace lumo::detail::platform
