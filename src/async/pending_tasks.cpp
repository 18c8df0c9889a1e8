#include "async/pending_tasks.hpp"

#include <utility>

#include "async/timer_queue.hpp"

namespace lumo::detail {

// Work and timers may wait on each other: drain the pool while timers can still fire, then
// stop the timer queues, then drain what their last callbacks launched.
PendingTasks::~PendingTasks() {
    platform::waitForPoolTasks();
    TimerQueue::stopAll();
    platform::waitForPoolTasks();
}

void PendingTasks::launch(std::function<void()> work) {
    platform::submitToPool(std::move(work), *this);
}

void PendingTasks::ended(std::exception_ptr failure) noexcept {
    // Lost, as what a task of the system pool throws is lost in a future nobody reads; gone
    // before the task counts as ended, like everything else the task held.
    failure = nullptr;
}

}  // namespace lumo::detail
