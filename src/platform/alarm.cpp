/*
 * Runs a callback on a background thread when a settable deadline passes. Setting a time stores it
 * under the mutex and wakes the loop, which then waits for the new deadline, be it earlier or
 * later. Stopping raises a flag that the loop tests before each wait or ring.
 */
#include "platform/alarm.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace lumo::detail::platform {

struct Alarm::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> ring;
    Clock::time_point when = Clock::time_point::max();
    bool stopped = false;
    std::thread thread;  // started with the first time set

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopped) {
            if (when == Clock::time_point::max()) {
                changed.wait(lock);
            } else if (Clock::now() < when) {
                // Some systems wake a sleeper a little early: the loop looks again.
                changed.wait_until(lock, when);
            } else {
                // Cleared before ringing, so that a time set from inside the callback survives.
                // The mutex is released because set and stop, called from there, lock it too.
                when = Clock::time_point::max();
                lock.unlock();
                ring();
                lock.lock();
            }
        }
    }
};

Alarm::Alarm(std::function<void()> ring) : state(std::make_shared<State>()) {
    state->ring = std::move(ring);
}

Alarm::~Alarm() {
    stop();
}

void Alarm::set(Clock::time_point when) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopped) return;
        state->when = when;
        if (!state->thread.joinable() && when != Clock::time_point::max()) {
            // The lambda's copy of the pointer keeps the state alive if the Alarm is destroyed
            // from inside the callback.
            state->thread = std::thread([held = state] { held->loop(); });
        }
    }
    state->changed.notify_one();
}

void Alarm::stop() {
    std::thread ringing;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopped = true;
        // Taken out under the lock, so a repeated stop finds no thread to join.
        ringing = std::move(state->thread);
    }
    state->changed.notify_all();
    if (!ringing.joinable()) return;
    if (ringing.get_id() == std::this_thread::get_id()) {
        // Stopped from inside `ring`: the thread holds the state and ends once it returns.
        ringing.detach();
    } else {
        ringing.join();
    }
}

}  // namespace lumo::detail::platform
