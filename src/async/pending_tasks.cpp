#include "async/pending_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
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

// One prune task follows every finished task; in a burst, a scan of the whole list for each
// would cost the square of its length. A prune that finds another one scanning leaves its
// request to that one, which scans again before it stops.
void PendingTasks::prune() {
    requested.store(true);
    while (!scanning.exchange(true)) {
        while (requested.exchange(false)) pruneOnce();
        scanning.store(false);
        if (!requested.load()) return;
    }
}

void PendingTasks::pruneOnce() {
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
    // Sorted, so that each entry is looked up in log time: the list may be long after a burst.
    const std::less<const std::future<void>*> before;
    std::sort(finished.begin(), finished.end(), before);
    std::vector<Task> removed;
    removed.reserve(finished.size());
    {
        std::lock_guard<std::recursive_mutex> lock(asyncMutex);
        auto kept = tasks.begin();
        for (Task& task : tasks) {
            if (std::binary_search(finished.begin(), finished.end(), task.get(), before)) {
                removed.push_back(std::move(task));
            } else {
                if (&*kept != &task) *kept = std::move(task);
                ++kept;
            }
        }
        tasks.erase(kept, tasks.end());
    }
    // `removed` and `snapshot` are released here, without the lock.
}

}  // namespace lumo::detail
