// The thread and deadline queue behind thread_timer_factory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace lumo::detail {

class TimerThread : public std::enable_shared_from_this<TimerThread> {
public:
    TimerThread() = default;
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;
    ~TimerThread();

    // The token is the queue entry; it lives until cancel() is called with it.
    void* schedule(std::chrono::milliseconds delay, std::function<void()> callback);
    // Any thread, also from inside the callback of the same token.
    void cancel(void* token);
    // Stops and joins the thread; calls still queued never run. Idempotent.
    void stop();

    // Stops every timer thread still alive; for unloading.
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

    void loop();

    std::mutex mutex;
    std::condition_variable wake;
    std::set<Entry*, Earlier> queue;
    std::uint64_t nextSequence = 0;
    bool stopping = false;
    std::thread worker;
};

}  // namespace lumo::detail
