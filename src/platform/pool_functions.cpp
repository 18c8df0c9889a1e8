// What both forms of the pool share: the functions the library calls.
#include <exception>
#include <utility>

#include "platform/thread_pool.hpp"

namespace lumo::detail::platform {

void ThreadPool::run(Job& job) noexcept {
    std::exception_ptr failure;
    try {
        job.task();
    } catch (...) {
        failure = std::current_exception();
    }
    // Released before the end is told, so whoever waits for the task waits for its captures.
    job.task = nullptr;
    job.end->ended(std::move(failure));
}

void submitToPool(std::function<void()> task, TaskEnd& end) {
    // Late in unload, once the pool is gone, tasks run on the caller's thread: no thread may
    // outlive the library.
    ThreadPool::Job job{std::move(task), &end};
    if (ThreadPool::tasksRunOnCallerThread.load()) {
        ThreadPool::run(job);
        return;
    }
    threadPool.submit(std::move(job));
}

void waitForPoolTasks() {
    if (ThreadPool::tasksRunOnCallerThread.load()) return;
    threadPool.waitForTasks();
}

}  // namespace lumo::detail::platform
