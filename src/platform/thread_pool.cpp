#include "platform/thread_pool.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/cpu_pause.hpp"
#include "platform/usable_processors.hpp"

namespace lumo::detail::platform {

namespace {

// How long queued tasks may stand still before the watch adds a worker.
constexpr std::chrono::milliseconds starvationDelay{10};
// How long the one worker that looks for work keeps looking before it sleeps: short tasks
// come in runs, and looking a little costs less than sleeping and being woken for the next.
constexpr std::chrono::microseconds spinTime{50};
// Below this a search is not worth the clock reads: the worker sleeps at once.
constexpr std::chrono::microseconds minimumSearch{2};

// The most a thief takes at once.
constexpr std::size_t maxBatch = 64;

constexpr std::size_t noQueue = static_cast<std::size_t>(-1);
// The queue this thread submits to: a worker's home, else one handed out at its first
// submission. Trivially destroyed, so it does not keep the library loaded.
thread_local std::size_t threadQueue = noQueue;

// A queue's lock is held for a push or a pop: spinning a little beats sleeping on it.
std::unique_lock<std::mutex> lockSoon(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    for (int i = 0; i < 64 && !lock.owns_lock(); ++i) {
        cpuPause();
        lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    return lock;
}

}  // namespace

ThreadPool::ThreadPool()
    : coreSize(std::max<std::size_t>(2, usableProcessors())), queues(new Queue[coreSize]) {}

void ThreadPool::waitForTasks() {
    draining.store(true);
    std::unique_lock<std::mutex> lock(mutex);
    waitForTasks(lock);
}

void ThreadPool::waitForTasks(std::unique_lock<std::mutex>& lock) {
    // A task that ends the process gets here on its own thread and cannot wait for itself.
    const bool onPoolThread = std::any_of(threads.begin(), threads.end(), [&](const auto& thread) {
        return thread.thread.isCallingThread();
    });
    drained.wait(lock, [&] { return finished || drainedBut(onPoolThread ? 1 : 0); });
}

ThreadPool::~ThreadPool() {
    draining.store(true);
    std::unique_lock<std::mutex> lock(mutex);
    waitForTasks(lock);
    finished = true;
    tasksRunOnCallerThread.store(true);
    Threads all;
    all.swap(threads);
    all.splice(all.end(), retired);
    lock.unlock();
    wake.notify_all();
    watchNeeded.notify_all();
    for (auto& thread : all) {
        if (thread.thread.isCallingThread()) {
            thread.thread.detach();
        } else {
            thread.thread.join();
        }
    }
    // A submission that came in as the last task ended. Each queue is locked once after the
    // flag was set: what was pushed before is found here, what comes later runs at once.
    for (std::size_t index = 0; index < coreSize; ++index) {
        std::deque<Job> late;
        {
            std::lock_guard<std::mutex> queueLock(queues[index].mutex);
            late.swap(queues[index].jobs);
            queues[index].size.store(0);
        }
        for (Job& job : late) run(job);
    }
}

std::size_t ThreadPool::queueOfThisThread() {
    if (threadQueue == noQueue) {
        threadQueue = nextQueue.fetch_add(1, std::memory_order_relaxed) % coreSize;
    }
    return threadQueue;
}

void ThreadPool::submit(Job job) {
    if (workers.load(std::memory_order_relaxed) == 0) {
        // No thread at all: the one started here runs the task, or the caller learns that none
        // could be started. Later failures leave a thread that retries.
        std::lock_guard<std::mutex> lock(mutex);
        if (!finished && workers.load() == 0) startWorker();
    }
    Queue& queue = queues[queueOfThisThread()];
    {
        auto lock = lockSoon(queue.mutex);
        if (tasksRunOnCallerThread.load(std::memory_order_relaxed)) {
            lock.unlock();
            run(job);
            return;
        }
        queue.jobs.push_back(std::move(job));
        queue.pushed.store(queue.pushed.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        // Sequentially consistent with the reads below and with a sleeper's last look: either
        // the sleeper sees this task, or this sees the sleeper.
        queue.size.store(queue.jobs.size());
    }
    if (searching.load() > 0) return;
    if (idle.load() > 0) {
        wakeSearcher();
        return;
    }
    // Everyone is busy: fill up the core, past it have the watch look.
    if (workers.load() < coreSize || !watchLooking.load()) {
        std::unique_lock<std::mutex> lock(mutex);
        findHelp(lock);
    }
}

void ThreadPool::wakeSearcher() {
    // The woken worker counts as looking from now on, so that the submissions made before it
    // is up wake nobody else.
    std::size_t none = 0;
    if (!searching.compare_exchange_strong(none, 1)) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (idle.load() > wakesPending) {
        ++wakesPending;
        lock.unlock();
        wake.notify_one();
        return;
    }
    searching.fetch_sub(1);
    findHelp(lock);
}

void ThreadPool::findHelp(std::unique_lock<std::mutex>& lock) {
    if (finished) return;
    if (workers.load() < coreSize) {
        try {
            startWorker();
            return;
        } catch (const std::system_error&) {
            // The watch tries again.
        }
    }
    if (!watchRunning) {
        try {
            startThread([this](Threads::iterator self) { watch(self); });
            watchRunning = true;
            watchLooking.store(true);
        } catch (const std::system_error&) {
            // A later submission tries again.
        }
    } else if (!watchLooking.load()) {
        watchLooking.store(true);
        const bool asleep = watchAsleep;
        watchAsleep = false;
        lock.unlock();
        if (asleep) watchNeeded.notify_one();
    }
}

PoolStats ThreadPool::stats() {
    std::lock_guard<std::mutex> lock(mutex);
    // Under the lock, every worker counted idle is waiting: it counts itself and waits
    // without letting go of the lock in between.
    const std::size_t asleep = idle.load() - wakesPending + (watchAsleep ? 1 : 0);
    return {workers.load() + (watchRunning ? 1 : 0), coreSize, started, asleep};
}

void ThreadPool::setIdleTimes(std::chrono::milliseconds extraThreads,
                              std::chrono::milliseconds coreThreads) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        extraIdleTime = extraThreads;
        coreIdleTime = coreThreads;
    }
    wake.notify_all();
    watchNeeded.notify_all();
}

bool ThreadPool::take(std::size_t home, Job& job) {
    Queue& own = queues[home];
    if (own.size.load(std::memory_order_relaxed) != 0) {
        const auto lock = lockSoon(own.mutex);
        if (!own.jobs.empty()) {
            job = std::move(own.jobs.front());
            own.jobs.pop_front();
            own.size.store(own.jobs.size(), std::memory_order_relaxed);
            own.taken.store(own.taken.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
            return true;
        }
    }
    for (std::size_t step = 1; step < coreSize; ++step) {
        Queue& queue = queues[(home + step) % coreSize];
        if (queue.size.load(std::memory_order_relaxed) == 0) continue;
        // Half of what waits there, so that a thief comes back rarely; the rest of the batch
        // waits in its own queue, where others may steal it in turn.
        std::deque<Job> batch;
        {
            const auto lock = lockSoon(queue.mutex);
            if (queue.jobs.empty()) continue;
            const std::size_t count = std::min(maxBatch, (queue.jobs.size() + 1) / 2);
            const auto end = queue.jobs.begin() + static_cast<std::ptrdiff_t>(count);
            batch.assign(std::make_move_iterator(queue.jobs.begin()), std::make_move_iterator(end));
            queue.jobs.erase(queue.jobs.begin(), end);
            queue.size.store(queue.jobs.size(), std::memory_order_relaxed);
            queue.taken.store(queue.taken.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
        }
        job = std::move(batch.front());
        batch.pop_front();
        if (!batch.empty()) {
            const auto lock = lockSoon(own.mutex);
            own.jobs.insert(own.jobs.end(), std::make_move_iterator(batch.begin()),
                            std::make_move_iterator(batch.end()));
            own.size.store(own.jobs.size());
        }
        return true;
    }
    return false;
}

bool ThreadPool::anyQueued() const {
    for (std::size_t index = 0; index < coreSize; ++index) {
        if (queues[index].size.load() != 0) return true;
    }
    return false;
}

std::size_t ThreadPool::totalTaken() const {
    std::size_t taken = 0;
    for (std::size_t index = 0; index < coreSize; ++index) {
        taken += queues[index].taken.load(std::memory_order_relaxed);
    }
    return taken;
}

bool ThreadPool::drainedBut(std::size_t stillRunning) const {
    // Finished first, then pushed: a task counted finished had its push counted, so equal
    // sums mean that at one moment in between every task had ended.
    std::size_t done = retiredDone;
    for (const auto& thread : threads) done += thread.done.load();
    std::size_t pushed = 0;
    for (std::size_t index = 0; index < coreSize; ++index) pushed += queues[index].pushed.load();
    return pushed - done == stillRunning;
}

void ThreadPool::finishJob(Thread& self) {
    // Sequentially consistent with the destructor, which sets `draining` and then counts.
    self.done.store(self.done.load(std::memory_order_relaxed) + 1);
    if (draining.load()) {
        std::lock_guard<std::mutex> lock(mutex);
        drained.notify_all();
    }
}

void ThreadPool::work(Threads::iterator self, std::size_t home) {
    threadQueue = home;
    // Started as the one who looks, by whoever started it.
    bool searcher = true;
    std::optional<Clock::time_point> idleSince;
    // How long this worker looks when it runs out of work; it adapts to how work comes.
    Clock::duration searchTime = spinTime;
    for (;;) {
        Job job;
        if (take(home, job)) {
            if (searcher) {
                searcher = false;
                // The last one looking found work: if more is queued, get another to look, a
                // sleeper or a new worker, since this task may block.
                if (searching.fetch_sub(1) == 1 && anyQueued()) wakeSearcher();
            }
            run(job);
            finishJob(*self);
            idleSince.reset();
            continue;
        }
        if (!idleSince) idleSince = Clock::now();
        if (!searcher) {
            // One looker is enough; more would only crowd the queues each time a task comes.
            std::size_t none = 0;
            searcher = searching.compare_exchange_strong(none, 1);
        }
        if (searcher) {
            bool found = false;
            if (searchTime.count() > 0) {
                const auto until = Clock::now() + searchTime;
                while (!found && Clock::now() < until) {
                    for (int i = 0; i < 4; ++i) cpuPause();
                    found = anyQueued();
                }
            }
            if (found) {
                searchTime = spinTime;
                continue;
            }
            // Nothing came: look less next time, so that isolated calls stop paying for a run
            // of tasks that does not come.
            searchTime = searchTime > minimumSearch ? searchTime / 4 : Clock::duration::zero();
            searching.fetch_sub(1);
            searcher = false;
        }
        const auto parkedAt = Clock::now();
        const Woken woken = park(self, *idleSince);
        // Work came soon after this gave up: looking longer would have found it.
        if (Clock::now() - parkedAt < spinTime) searchTime = spinTime;
        switch (woken) {
            case Woken::asSearcher:
                searcher = true;
                break;
            case Woken::toLookAgain:
                break;
            case Woken::toEnd:
                return;
        }
    }
}

ThreadPool::Woken ThreadPool::park(Threads::iterator self, Clock::time_point idleSince) {
    std::unique_lock<std::mutex> lock(mutex);
    idle.fetch_add(1);
    // After counting itself idle: a task submitted before that is seen here, one submitted
    // after it sees this worker idle and wakes it.
    if (!finished && anyQueued()) {
        idle.fetch_sub(1);
        return Woken::toLookAgain;
    }
    for (;;) {
        if (wakesPending > 0) {
            --wakesPending;
            idle.fetch_sub(1);
            return Woken::asSearcher;
        }
        if (finished) {
            idle.fetch_sub(1);
            return Woken::toEnd;
        }
        const auto idleTime = workers.load() > coreSize ? extraIdleTime : coreIdleTime;
        if (Clock::now() - idleSince >= idleTime) {
            idle.fetch_sub(1);
            workers.fetch_sub(1);
            retire(self, lock);
            return Woken::toEnd;
        }
        wake.wait_until(lock, idleSince + idleTime);
    }
}

void ThreadPool::watch(Threads::iterator self) {
    std::unique_lock<std::mutex> lock(mutex);
    auto idleSince = Clock::now();
    while (!finished) {
        if (anyQueued()) {
            const auto before = totalTaken();
            watchNeeded.wait_until(lock, Clock::now() + starvationDelay, [&] { return finished; });
            if (finished) break;
            if (anyQueued() && totalTaken() == before) {
                if (idle.load() > wakesPending) {
                    ++wakesPending;
                    searching.fetch_add(1);
                    wake.notify_one();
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
        // Sequentially consistent with submissions: either one sees the watch resting and
        // wakes it, or the watch sees its task here.
        watchLooking.store(false);
        if (anyQueued()) {
            watchLooking.store(true);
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
        watchLooking.store(true);
    }
}

void ThreadPool::startWorker() {
    const std::size_t home = workers.load() % coreSize;
    // It looks for work as soon as it is up: until then, submissions need not start another.
    searching.fetch_add(1);
    try {
        startThread([this, home](Threads::iterator self) { work(self, home); });
    } catch (...) {
        searching.fetch_sub(1);
        throw;
    }
    workers.fetch_add(1);
}

void ThreadPool::startThread(std::function<void(Threads::iterator)> body) {
    // The new thread waits for the lock held here, so its handle is in place before it runs.
    const auto self = threads.emplace(threads.end());
    try {
        self->thread.start([body = std::move(body), self] { body(self); });
    } catch (...) {
        threads.erase(self);
        throw;
    }
    ++started;
}

void ThreadPool::retire(Threads::iterator self, std::unique_lock<std::mutex>& lock) {
    // Each retiring thread joins the one before it; the destructor joins the last.
    retiredDone += self->done.load();
    Threads previous;
    previous.swap(retired);
    retired.splice(retired.end(), threads, self);
    lock.unlock();
    for (auto& thread : previous) thread.thread.join();
}

}  // namespace lumo::detail::platform
