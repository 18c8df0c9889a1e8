// The process-wide thread pool: the system's on Windows, the library's own on Linux.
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
#include <memory>
#include <mutex>
#include <thread>

#include "lumo/common.hpp"
#if !defined(_WIN32)
#include "platform/pool_thread.hpp"
#endif

namespace lumo::detail::platform {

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

// Waits until every task submitted so far has ended, and those they submit meanwhile; a task
// that calls it does not wait for itself.
void waitForPoolTasks();

// What the tests look at (tests/platform/pool_hooks.hpp).
struct PoolStats {
    std::size_t threads;         // alive now, the starvation watch included
    std::size_t coreThreads;     // workers kept until the long idle time
    std::size_t threadsStarted;  // since load, the starvation watch included
    std::size_t threadsAsleep;   // of `threads`, those blocked until woken or timed out
};

// On Windows, the system thread pool: a pool of the process's own, so that its threads get the
// stack tasks need, whose callbacks keep the DLL loaded while they run. Unload therefore comes
// only after the last task, on the thread that ran it, and never waits under the loader lock.
// At process exit the DLL's entry point leaves it be, with everything else.
//
// On Linux, one queue per core worker. A submitter pushes to a queue of its own (a worker to
// its home), so that submitters meet only when more of them than queues run; a worker takes
// from its home first and steals from the others. One worker at a time looks for work
// awake, briefly; the rest sleep until a submission finds nobody looking. While tasks are
// queued, a watch thread looks every few milliseconds: if no task was taken meanwhile, every
// worker is blocked or busy, and it adds one. Idle threads go after a while. The destructor
// waits for every task and what they submit, joins every thread and runs here whatever came
// in at the last moment; after it, tasks run on the caller's thread.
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
    void waitForTasks();
    // Runs the job on the calling thread.
    static void run(Job& job) noexcept;
    // On Windows the pool's threads are counted as they first run a task and as they end;
    // those not running a task count as asleep.
    PoolStats stats();
    // On Windows the system decides when idle threads go.
    void setIdleTimes(std::chrono::milliseconds extraThreads,
                      std::chrono::milliseconds coreThreads);

    // Set once the destructor begins to join. Constant-initialised and trivially destroyed, so
    // it can still be read once the pool is gone.
    static std::atomic<bool> tasksRunOnCallerThread;

#if defined(_WIN32)
    // Reached by the system pool's callbacks.
    struct State;

private:
    State& state();

    // Made with the first task.
    std::atomic<State*> made{nullptr};
#else
private:
    struct alignas(64) Queue {
        std::mutex mutex;
        std::deque<Job> jobs;
        // Read without the lock by those who look for work, the watch and the destructor.
        std::atomic<std::size_t> size{0};
        std::atomic<std::size_t> pushed{0};
        std::atomic<std::size_t> taken{0};
    };
    struct Thread {
        PoolThread thread;
        // Written by its worker alone; its own line, so that counting costs no sharing.
        alignas(64) std::atomic<std::size_t> done{0};
    };
    using Threads = std::list<Thread>;
    using Clock = std::chrono::steady_clock;
    enum class Woken { asSearcher, toLookAgain, toEnd };

    void waitForTasks(std::unique_lock<std::mutex>& lock);
    void work(Threads::iterator self, std::size_t home);
    bool take(std::size_t home, Job& job);
    void finishJob(Thread& self);
    Woken park(Threads::iterator self, Clock::time_point idleSince);
    void wakeSearcher();
    void findHelp(std::unique_lock<std::mutex>& lock);
    bool anyQueued() const;
    std::size_t totalTaken() const;
    bool drainedBut(std::size_t stillRunning) const;
    void watch(Threads::iterator self);
    void startWorker();
    void startThread(std::function<void(Threads::iterator)> body);
    void retire(Threads::iterator self, std::unique_lock<std::mutex>& lock);
    std::size_t queueOfThisThread();

    const std::size_t coreSize;
    const std::unique_ptr<Queue[]> queues;  // coreSize of them
    std::atomic<std::size_t> nextQueue{0};  // for submitters that have none yet

    // Workers asleep and workers awake looking for work; every submission reads them, only
    // workers that run out of work or find it again write them.
    alignas(64) std::atomic<std::size_t> idle{0};
    std::atomic<std::size_t> searching{0};
    std::atomic<std::size_t> workers{0};
    std::atomic<bool> watchLooking{false};
    std::atomic<bool> draining{false};

    // The rest changes rarely: threads come and go, sleepers are woken, the pool stops.
    alignas(64) std::mutex mutex;
    std::condition_variable wake;         // idle workers
    std::condition_variable watchNeeded;  // the watch, asleep or between looks
    std::condition_variable drained;      // the destructor
    Threads threads;  // every thread that may still run pool code, but the retired ones
    Threads retired;  // the last retired thread, joined by the next one or the destructor
    std::size_t wakesPending = 0;  // sleepers told to look, not yet up
    std::size_t retiredDone = 0;   // jobs finished by threads no longer in `threads`
    std::size_t started = 0;
    bool watchRunning = false;
    bool watchAsleep = false;
    bool finished = false;
    std::chrono::milliseconds extraIdleTime{3000};
    std::chrono::milliseconds coreIdleTime{60000};
#endif
};

// Runs the asynchronous tasks; its threads start with the first task. At unload it waits for
// every task and joins its threads.
extern ThreadPool threadPool;

}  // namespace lumo::detail::platform
