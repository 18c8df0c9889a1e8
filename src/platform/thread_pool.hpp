// The process-wide thread pool that stands in for the system pool Linux does not have.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "lumo/common.hpp"
#include "platform/pool_thread.hpp"

namespace lumo::detail::platform {

// Starts `task` at once on a pool thread and never waits for it. The future becomes ready
// when the task has ended and holds what it threw. Tasks may block on one another: the pool
// adds threads rather than deadlock.
// Internal: exported only so that the library's own tests can reach it.
LUMO_API std::future<void> runOnPool(std::function<void()> task);

// Told when a pool task has ended, after the task and all it held have been released.
class TaskEnd {
public:
    // `failure` holds what the task threw, if anything.
    virtual void ended(std::exception_ptr failure) noexcept = 0;

protected:
    ~TaskEnd() = default;
};

// Starts `task` at once on a pool thread, or, once the pool is gone, runs it here; then tells
// `end`. Throws std::system_error, without telling `end`, only if no thread at all could be
// started for it.
void submitToPool(std::function<void()> task, TaskEnd& end);

// What the tests look at and turn; internal, exported for them alone.
struct PoolStats {
    std::size_t threads;         // alive now, the starvation watch included
    std::size_t coreThreads;     // workers kept until the long idle time
    std::size_t threadsStarted;  // since load, the starvation watch included
};
LUMO_API PoolStats poolStats();
// How long an idle thread stays: beyond the core, and within it.
LUMO_API void setPoolIdleTimes(std::chrono::milliseconds extraThreads,
                               std::chrono::milliseconds coreThreads);

// A fixed core of workers takes tasks from one queue, one at a time (a task taken along with
// another could be stuck behind it). While tasks are queued, a watch thread looks every few
// milliseconds: if no task left the queue meanwhile, every worker is blocked or busy, and it
// adds one. Idle threads go after a while. The destructor runs what is still queued and what
// that submits, waits for every task and joins every thread; after it, tasks run on the
// caller's thread.
class ThreadPool {
public:
    ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    struct Job {
        std::function<void()> task;
        TaskEnd* end;
    };

    void submit(Job job);
    // Runs the job on the calling thread.
    static void run(Job& job) noexcept;
    PoolStats stats();
    void setIdleTimes(std::chrono::milliseconds extraThreads,
                      std::chrono::milliseconds coreThreads);

    // Set once the destructor begins to join. Constant-initialised and trivially destroyed, so
    // it can still be read once the pool is gone.
    static std::atomic<bool> tasksRunOnCallerThread;

private:
    using Threads = std::list<PoolThread>;
    using Clock = std::chrono::steady_clock;

    void work(Threads::iterator self);
    void watch(Threads::iterator self);
    void spinWhileEmpty() const;
    void startWorker();
    void startThread(void (ThreadPool::*body)(Threads::iterator));
    void retire(Threads::iterator self, std::unique_lock<std::mutex>& lock);

    const std::size_t coreSize;
    std::mutex mutex;
    std::condition_variable workQueued;   // idle workers
    std::condition_variable watchNeeded;  // the watch, asleep or between looks
    std::condition_variable drained;      // the destructor
    std::deque<Job> queue;
    Threads threads;  // every thread that may still run pool code, but the retired ones
    Threads retired;  // the last retired thread, joined by the next one or the destructor
    std::size_t workers = 0;
    std::size_t idle = 0;       // workers asleep
    std::size_t searching = 0;  // workers awake and looking for work
    std::size_t wakesPending = 0;
    std::size_t running = 0;
    std::size_t taken = 0;  // tasks that left the queue, the watch's sign of progress
    std::size_t started = 0;
    bool watchRunning = false;
    bool watchAsleep = false;
    bool draining = false;
    bool finished = false;
    std::chrono::milliseconds extraIdleTime{3000};
    std::chrono::milliseconds coreIdleTime{60000};
    // The queue's size for the worker that looks without the lock; on a line of its own, so
    // that looking does not slow those who take the lock.
    alignas(64) std::atomic<std::size_t> queued{0};
};

// Runs the asynchronous tasks; its threads start with the first task. At unload it waits for
// every task and joins its threads.
extern ThreadPool threadPool;

}  // namespace lumo::detail::platform
