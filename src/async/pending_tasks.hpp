// The tasks that the built-in asynchronous executor launched and that have not ended yet. The
// pool counts them: a task needs no handle to be waited for, nor one to be pruned once done.
#pragma once

#include <exception>
#include <functional>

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
};

}  // namespace lumo::detail
