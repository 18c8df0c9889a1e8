// What a timer queue waits with: one call when the time set last has come.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace lumo::detail::platform {

// Calls `ring` once the steady clock has reached the time set last, never before it. On Linux
// it rings on a thread of its own; on Windows on the system pool, through a pool timer, so
// that the library starts no thread there.
class Alarm {
public:
    using Clock = std::chrono::steady_clock;

    explicit Alarm(std::function<void()> ring);
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;
    // Stops it.
    ~Alarm();

    // Replaces the time set before; Clock::time_point::max() sets none. Any thread, also from
    // inside `ring`.
    void set(Clock::time_point when);
    // After it `ring` is not called again. Waits for a call running on another thread, not for
    // one on this thread, which then ends on its own. Idempotent.
    void stop();

    struct State;

private:
    // Shared with the ringing thread or task, which may outlive this object.
    std::shared_ptr<State> state;
};

}  // namespace lumo::detail::platform
