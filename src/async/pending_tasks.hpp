// The tasks that the built-in asynchronous executor launched and that have not ended yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

#include "platform/thread_pool.hpp"

namespace lumo::detail {

class PendingTasks final : public platform::TaskEnd {
public:
    PendingTasks() = default;
    PendingTasks(const PendingTasks&) = delete;
    PendingTasks& operator=(const PendingTasks&) = delete;
    // Waits for every task still running, also those that running tasks launch meanwhile.
    ~PendingTasks();

    // Starts `work` at once on a pool thread and returns without waiting for it. What `work`
    // throws is lost.
    void launch(std::function<void()> work);

private:
    void ended(std::exception_ptr failure) noexcept override;
    void leave() noexcept;
    // Waits until no task is left, those launched meanwhile included.
    void drain();

    // A task of our pool needs no handle to be waited for, nor one to be pruned once it is
    // done: counting the tasks is enough.
    std::atomic<std::size_t> unfinished{0};
    std::atomic<bool> draining{false};
    std::mutex mutex;
    std::condition_variable noneLeft;
};

}  // namespace lumo::detail
