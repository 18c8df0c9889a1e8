#include <algorithm>
#include <utility>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/deadline.hpp"
#include "async/executors_and_timers.hpp"
#include "async/timer_thread.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

namespace detail {

TimerThread::~TimerThread() {
    stop();
    // Entries whose tokens nobody handed back; their callbacks never run now.
    std::set<Entry*, Earlier> leftover;
    leftover.swap(queue);
    for (Entry* entry : leftover) {
        std::function<void()> dropped = std::move(entry->callback);
        delete entry;
    }
}

void* TimerThread::schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
    auto* entry = new Entry{deadlineAfter(delay), 0, std::move(callback), true};
    bool registerThread = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        entry->sequence = nextSequence++;
        queue.insert(entry);
        if (!worker.joinable() && !stopping) {
            // The thread keeps its queue alive, in case the factory dies on that very thread.
            worker = std::thread([self = shared_from_this()] { self->loop(); });
            registerThread = true;
        }
    }
    wake.notify_one();
    if (registerThread) {
        std::lock_guard<std::recursive_mutex> lock(asyncMutex);
        auto& threads = timerThreads;
        threads.erase(
            std::remove_if(threads.begin(), threads.end(),
                           [](const std::weak_ptr<TimerThread>& t) { return t.expired(); }),
            threads.end());
        threads.push_back(weak_from_this());
    }
    return entry;
}

void TimerThread::cancel(void* token) {
    auto* entry = static_cast<Entry*>(token);
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (entry->queued) {
            queue.erase(entry);
            dropped = std::move(entry->callback);
        }
    }
    // Not running it and not touching the entry after its removal, the thread needs neither.
    delete entry;
    // `dropped` may hold the last reference to whatever cancels more timers: released unlocked.
}

void TimerThread::stop() {
    std::thread joining;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        joining = std::move(worker);
    }
    wake.notify_all();
    if (!joining.joinable()) return;
    if (joining.get_id() == std::this_thread::get_id()) {
        // The last owner let go inside a callback: the thread ends once that returns.
        joining.detach();
    } else {
        joining.join();
    }
}

void TimerThread::stopAll() {
    std::vector<std::weak_ptr<TimerThread>> threads;
    {
        std::lock_guard<std::recursive_mutex> lock(asyncMutex);
        threads.swap(timerThreads);
    }
    for (const auto& weak : threads) {
        if (auto thread = weak.lock()) thread->stop();
    }
}

void TimerThread::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (queue.empty()) {
            wake.wait(lock);
            continue;
        }
        Entry* first = *queue.begin();
        // A copy: while this waits, the entry may be cancelled and deleted.
        const Clock::time_point deadline = first->deadline;
        if (deadline == Clock::time_point::max()) {
            wake.wait(lock);
            continue;
        }
        if (Clock::now() < deadline) {
            wake.wait_until(lock, deadline);
            continue;
        }
        queue.erase(queue.begin());
        first->queued = false;
        // From here on the entry belongs to whoever hands the token back, maybe the callback.
        std::function<void()> callback = std::move(first->callback);
        lock.unlock();
        try {
            if (callback) callback();
        } catch (...) {
            // Nobody to report to on this thread; the timer thread must go on.
        }
        callback = nullptr;
        lock.lock();
    }
}

}  // namespace detail

thread_timer_factory::thread_timer_factory() : thread(std::make_shared<detail::TimerThread>()) {}

thread_timer_factory::~thread_timer_factory() {
    thread->stop();
}

void* thread_timer_factory::startTimer(std::chrono::milliseconds delay,
                                       std::function<void()> callback) {
    return thread->schedule(delay, std::move(callback));
}

void thread_timer_factory::cancelTimer(void* handle) {
    thread->cancel(handle);
}

}  // namespace lumo
