// The tasks that the built-in asynchronous executor launched and nobody has pruned yet.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace lumo::detail {

class PendingTasks {
public:
    PendingTasks() = default;
    PendingTasks(const PendingTasks&) = delete;
    PendingTasks& operator=(const PendingTasks&) = delete;
    // Waits for every task still running, also those that running tasks launch meanwhile.
    ~PendingTasks();

    void add(std::future<void> task);
    // Removes the tasks found finished; never waits for one that is not.
    void prune();

private:
    using Task = std::shared_ptr<std::future<void>>;

    // Takes the list out and waits for each task in it, until it stays empty.
    void drain();
    void pruneOnce();

    std::vector<Task> tasks;
    std::atomic<bool> scanning{false};
    std::atomic<bool> requested{false};
};

}  // namespace lumo::detail
