#include "platform/thread_pool.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/cpu_pause.hpp"

namespace lumo::detail::platform {

namespace {

// How long queued tasks may stand still before the watch adds a worker.
constexpr std::chrono::milliseconds starvationDelay{10};
// How long a worker out of work keeps looking before it sleeps.
constexpr std::chrono::microseconds spinTime{50};

// Every submit and every take goes through the one lock, held only briefly: spinning a little
// beats sleeping on it.
void lockSoon(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < 64; ++i) {
        if (lock.try_lock()) return;
        cpuPause();
    }
    lock.lock();
}

}  // namespace

ThreadPool::ThreadPool()
    : coreSize(std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

ThreadPool::~ThreadPool() {
    std::unique_lock<std::mutex> lock(mutex);
    draining = true;
    // A task that ends the process gets here on its own thread and cannot wait for itself.
    const bool onPoolThread = std::any_of(threads.begin(), threads.end(), [&](const auto& thread) {
        return thread.isCallingThread();
    });
    const std::size_t stillRunning = onPoolThread ? 1 : 0;
    drained.wait(lock, [&] { return queue.empty() && running == stillRunning; });
    finished = true;
    tasksRunOnCallerThread.store(true);
    Threads all;
    all.swap(threads);
    all.splice(all.end(), retired);
    lock.unlock();
    workQueued.notify_all();
    watchNeeded.notify_all();
    for (auto& thread : all) {
        if (thread.isCallingThread()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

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

void ThreadPool::submit(Job job) {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    lockSoon(lock);
    if (finished) {
        lock.unlock();
        run(job);
        return;
    }
    // A worker that is looking for work takes the task; wake a sleeper only when none is.
    bool wakeWorker = false;
    if (idle > 0 && searching == 0 && wakesPending == 0) {
        ++wakesPending;
        wakeWorker = true;
    }
    bool wakeWatch = false;
    if (queue.size() + 1 > idle + searching) {
        // More tasks than free workers: fill up the core, past it have the watch look.
        std::exception_ptr failure;
        if (workers < coreSize) {
            try {
                startWorker();
            } catch (const std::system_error&) {
                failure = std::current_exception();
            }
        }
        if (workers >= coreSize || failure) {
            if (!watchRunning) {
                try {
                    startThread(&ThreadPool::watch);
                    watchRunning = true;
                } catch (const std::system_error&) {
                    if (!failure) failure = std::current_exception();
                }
            } else if (watchAsleep) {
                watchAsleep = false;
                wakeWatch = true;
            }
        }
        // With a thread left, a later look retries; with none, nothing would ever run the task.
        if (workers == 0 && !watchRunning) std::rethrow_exception(failure);
    }
    queue.push_back(std::move(job));
    queued.store(queue.size(), std::memory_order_relaxed);
    lock.unlock();
    if (wakeWorker) workQueued.notify_one();
    if (wakeWatch) watchNeeded.notify_one();
}

PoolStats ThreadPool::stats() {
    std::lock_guard<std::mutex> lock(mutex);
    return {workers + (watchRunning ? 1 : 0), coreSize, started};
}

void ThreadPool::setIdleTimes(std::chrono::milliseconds extraThreads,
                              std::chrono::milliseconds coreThreads) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        extraIdleTime = extraThreads;
        coreIdleTime = coreThreads;
    }
    workQueued.notify_all();
    watchNeeded.notify_all();
}

void ThreadPool::work(Threads::iterator self) {
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<Clock::time_point> idleSince;
    for (;;) {
        if (!queue.empty()) {
            Job job = std::move(queue.front());
            queue.pop_front();
            queued.store(queue.size(), std::memory_order_relaxed);
            ++taken;
            ++running;
            // Work piles up and nobody else looks for it: get one more worker going.
            bool wakeAnother = false;
            if (!queue.empty() && idle > 0 && searching == 0 && wakesPending == 0) {
                ++wakesPending;
                wakeAnother = true;
            }
            lock.unlock();
            if (wakeAnother) workQueued.notify_one();
            run(job);
            lockSoon(lock);
            --running;
            if (draining) drained.notify_all();
            idleSince.reset();
            continue;
        }
        if (finished) return;
        if (!idleSince) {
            idleSince = Clock::now();
            // Short tasks come in runs: looking a little longer costs less than sleeping and
            // being woken for the next one. One looker is enough; more would only crowd the
            // lock each time a task comes.
            if (searching == 0) {
                ++searching;
                lock.unlock();
                spinWhileEmpty();
                lockSoon(lock);
                --searching;
                continue;
            }
        }
        const auto now = Clock::now();
        const auto idleTime = workers > coreSize ? extraIdleTime : coreIdleTime;
        if (now - *idleSince >= idleTime) {
            --workers;
            retire(self, lock);
            return;
        }
        ++idle;
        workQueued.wait_until(lock, *idleSince + idleTime);
        --idle;
        if (wakesPending > 0) --wakesPending;
    }
}

void ThreadPool::spinWhileEmpty() const {
    const auto until = Clock::now() + spinTime;
    while (queued.load(std::memory_order_relaxed) == 0 && Clock::now() < until) {
        for (int i = 0; i < 32; ++i) cpuPause();
    }
}

void ThreadPool::watch(Threads::iterator self) {
    std::unique_lock<std::mutex> lock(mutex);
    auto idleSince = Clock::now();
    while (!finished) {
        if (!queue.empty()) {
            const auto before = taken;
            watchNeeded.wait_until(lock, Clock::now() + starvationDelay, [&] { return finished; });
            if (finished) break;
            if (!queue.empty() && taken == before) {
                if (idle > 0) {
                    workQueued.notify_one();
                } else {
                    try {
                        startWorker();
                    } catch (const std::system_error&) {
                        // Tried again at the next look.
                    }
                }
            }
            idleSince = Clock::now();
            continue;
        }
        if (Clock::now() - idleSince >= extraIdleTime) {
            watchRunning = false;
            retire(self, lock);
            return;
        }
        watchAsleep = true;
        watchNeeded.wait_until(lock, idleSince + extraIdleTime);
        watchAsleep = false;
    }
}

void ThreadPool::startWorker() {
    startThread(&ThreadPool::work);
    ++workers;
}

void ThreadPool::startThread(void (ThreadPool::*body)(Threads::iterator)) {
    // The new thread waits for the lock held here, so its handle is in place before it runs.
    const auto self = threads.emplace(threads.end());
    try {
        self->start([this, body, self] { (this->*body)(self); });
    } catch (...) {
        threads.erase(self);
        throw;
    }
    ++started;
}

void ThreadPool::retire(Threads::iterator self, std::unique_lock<std::mutex>& lock) {
    // Each retiring thread joins the one before it; the destructor joins the last.
    Threads previous;
    previous.swap(retired);
    retired.splice(retired.end(), threads, self);
    lock.unlock();
    for (auto& thread : previous) thread.join();
}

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

PoolStats poolStats() {
    return threadPool.stats();
}

void setPoolIdleTimes(std::chrono::milliseconds extraThreads,
                      std::chrono::milliseconds coreThreads) {
    threadPool.setIdleTimes(extraThreads, coreThreads);
}

}  // namespace lumo::detail::platform
