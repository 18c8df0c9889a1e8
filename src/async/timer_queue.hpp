// The deadline queue behind thread_timer_factory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/alarm.hpp"

namespace lumo::detail {

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
public:
    TimerQueue() = default;
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;
    ~TimerQueue();

    // The token is the queue entry; it lives until cancel() is called with it.
    void* schedule(std::chrono::milliseconds delay, std::function<void()> callback);
    // Any thread, also from inside the callback of the same token.
    void cancel(void* token);
    // Waits for a callback running elsewhere; calls still queued never run. Idempotent.
    void stop();

    // Stops every queue still alive; for unloading.
    static void stopAll();

private:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        Clock::time_point deadline;
        std::uint64_t sequence;
        std::function<void()> callback;
        bool queued;
    };
    struct Earlier {
        bool operator()(const Entry* a, const Entry* b) const {
            if (a->deadline != b->deadline) return a->deadline < b->deadline;
            return a->sequence < b->sequence;
        }
    };

    // Runs the callbacks that are due, one at a time, and sets the alarm for the next.
    void fire();

    std::mutex mutex;
    std::set<Entry*, Earlier> queue;
    std::uint64_t nextSequence = 0;
    bool stopping = false;
    std::unique_ptr<platform::Alarm> alarm;  // made with the first entry
};

}  // namespace lumo::detail
