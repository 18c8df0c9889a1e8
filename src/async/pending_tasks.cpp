#include "async/pending_tasks.hpp"

#include <utility>

#include "async/timer_thread.hpp"

namespace lumo::detail {

// Work and timers may wait on each other: drain the pool while timers can still fire, then
// stop the timer threads, then drain what their last callbacks launched.
PendingTasks::~PendingTasks() {
    drain();
    TimerThread::stopAll();
    drain();
}

void PendingTasks::launch(std::function<void()> work) {
    // Counted before it can start, so that a drain never misses it.
    unfinished.fetch_add(1);
    try {
        platform::submitToPool(std::move(work), *this);
    } catch (...) {
        leave();
        throw;
    }
}

void PendingTasks::ended(std::exception_ptr failure) noexcept {
    // Lost, as what a task of the system pool throws is lost in a future nobody reads; gone
    // before the task counts as ended, like everything else the task held.
    failure = nullptr;
    leave();
}

void PendingTasks::leave() noexcept {
    // Sequentially consistent with drain(): either it sees this task gone, or this sees it
    // waiting and wakes it.
    if (unfinished.fetch_sub(1) == 1 && draining.load()) {
        std::lock_guard<std::mutex> lock(mutex);
        noneLeft.notify_all();
    }
}

void PendingTasks::drain() {
    draining.store(true);
    std::unique_lock<std::mutex> lock(mutex);
    noneLeft.wait(lock, [this] { return unfinished.load() == 0; });
}

}  // namespace lumo::detail
