// What both forms of the pool share: the functions the library calls.
#include <exception>
#include <memory>
#include <utility>

#include "platform/thread_pool.hpp"

namespace lumo::detail::platform {

namespace {

// The promise of one task; it goes once the task has ended.
class FutureEnd final : public TaskEnd {
public:
    void ended(std::exception_ptr failure) noexcept override {
        if (failure) {
            done.set_exception(std::move(failure));
        } else {
            done.set_value();
        }
        delete this;
    }
    std::promise<void> done;
};

}  // namespace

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

std::future<void> runOnPool(std::function<void()> task) {
    auto end = std::make_unique<FutureEnd>();
    auto future = end->done.get_future();
    submitToPool(std::move(task), *end);
    end.release();
    return future;
}

void waitForPoolTasks() {
    if (ThreadPool::tasksRunOnCallerThread.load()) return;
    threadPool.waitForTasks();
}

PoolStats poolStats() {
    return threadPool.stats();
}

void setPoolIdleTimes(std::chrono::milliseconds extraThreads,
                      std::chrono::milliseconds coreThreads) {
    threadPool.setIdleTimes(extraThreads, coreThreads);
}

}  // namespace lumo::detail::platform
