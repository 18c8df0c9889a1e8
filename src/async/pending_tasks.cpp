#include "async/pending_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "async/timer_thread.hpp"
#include "process_objects.hpp"

namespace lumo::detail {

// A future of our pool does not wait when it is released, so the waiting is done here.
// Work and timers may wait on each other: drain the pool while timers can still fire, then
// stop the timer threads, then drain what their last callbacks launched.
PendingTasks::~PendingTasks() {
    drain();
    TimerThread::stopAll();
    drain();
}

void PendingTasks::drain() {
    for (;;) {
        std::vector<Task> draining;
        {
            std::lock_guard<std::recursive_mutex> lock(asyncMutex);
            draining.swap(tasks);
        }
        if (draining.empty()) return;
        // Finishing tasks append prune tasks meanwhile; the next round waits for those.
        for (const Task& task : draining) task->wait();
    }
}

void PendingTasks::add(std::future<void> task) {
    auto entry = std::make_shared<std::future<void>>(std::move(task));
    std::lock_guard<std::recursive_mutex> lock(asyncMutex);
    tasks.push_back(std::move(entry));
}

void PendingTasks::prune() {
    std::vector<Task> snapshot;
    {
        std::lock_guard<std::recursive_mutex> lock(asyncMutex);
        snapshot = tasks;
    }
    std::vector<const std::future<void>*> finished;
    for (const Task& task : snapshot) {
        if (task->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            finished.push_back(task.get());
        }
    }
    if (finished.empty()) return;
    std::vector<Task> removed;
    {
        std::lock_guard<std::recursive_mutex> lock(asyncMutex);
        auto kept = std::stable_partition(tasks.begin(), tasks.end(), [&](const Task& task) {
            return std::find(finished.begin(), finished.end(), task.get()) == finished.end();
        });
        removed.assign(std::make_move_iterator(kept), std::make_move_iterator(tasks.end()));
        tasks.erase(kept, tasks.end());
    }
    // `removed` and `snapshot` are released here, without the lock.
}

}  // namespace lumo::detail
