#include <algorithm>
#include <utility>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/deadline.hpp"
#include "async/executors_and_timers.hpp"
#include "async/timer_queue.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

namespace detail {

TimerQueue::~TimerQueue() {
    stop();
    // Entries whose tokens nobody handed back; their callbacks never run now.
    std::set<Entry*, Earlier> leftover;
    leftover.swap(queue);
    for (Entry* entry : leftover) {
        std::function<void()> dropped = std::move(entry->callback);
        delete entry;
    }
}

void* TimerQueue::schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
    auto* entry = new Entry{deadlineAfter(delay), 0, std::move(callback), true};
    bool registerQueue = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        entry->sequence = nextSequence++;
        queue.insert(entry);
        if (!alarm && !stopping) {
            // Weak: the alarm is this queue's; a ring holds the queue only while it runs.
            alarm = std::make_unique<platform::Alarm>([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->fire();
            });
            registerQueue = true;
        }
        if (alarm && *queue.begin() == entry) alarm->set(entry->deadline);
    }
    if (registerQueue) {
        std::lock_guard<std::recursive_mutex> lock(timerMutex);
        auto& queues = timerQueues;
        queues.erase(std::remove_if(queues.begin(), queues.end(),
                                    [](const std::weak_ptr<TimerQueue>& q) { return q.expired(); }),
                     queues.end());
        queues.push_back(weak_from_this());
    }
    return entry;
}

void TimerQueue::cancel(void* token) {
    auto* entry = static_cast<Entry*>(token);
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (entry->queued) {
            queue.erase(entry);
            dropped = std::move(entry->callback);
        }
    }
    // Not running it and not touching the entry after its removal, the alarm needs neither;
    // a ring that finds nothing due sets it for what is left.
    delete entry;
    // `dropped` may hold the last reference to whatever cancels more timers: released unlocked.
}

void TimerQueue::stop() {
    std::unique_ptr<platform::Alarm> stopped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        stopped = std::move(alarm);
    }
    if (stopped) stopped->stop();
}

void TimerQueue::stopAll() {
    std::vector<std::weak_ptr<TimerQueue>> queues;
    {
        std::lock_guard<std::recursive_mutex> lock(timerMutex);
        queues.swap(timerQueues);
    }
    for (const auto& weak : queues) {
        if (auto queue = weak.lock()) queue->stop();
    }
}

void TimerQueue::fire() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping && !queue.empty()) {
        Entry* first = *queue.begin();
        if (Clock::now() < first->deadline) {
            alarm->set(first->deadline);
            return;
        }
        queue.erase(queue.begin());
        first->queued = false;
        // From here on the entry belongs to whoever hands the token back, maybe the callback.
        std::function<void()> callback = std::move(first->callback);
        lock.unlock();
        try {
            if (callback) callback();
        } catch (...) {
            // Nobody to report to here; the queue must go on.
        }
        callback = nullptr;
        lock.lock();
    }
}

}  // namespace detail

thread_timer_factory::thread_timer_factory() : queue(std::make_shared<detail::TimerQueue>()) {}

thread_timer_factory::~thread_timer_factory() {
    queue->stop();
}

void* thread_timer_factory::startTimer(std::chrono::milliseconds delay,
                                       std::function<void()> callback) {
    return queue->schedule(delay, std::move(callback));
}

void thread_timer_factory::cancelTimer(void* handle) {
    queue->cancel(handle);
}

}  // namespace lumo
