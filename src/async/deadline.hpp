// Deadlines on the steady clock that saturate instead of overflowing for extreme delays.
#pragma once

#include <chrono>

namespace lumo::detail {

inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds delay) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // A deadline in the past is reached already, however far back it lies.
    if (delay <= std::chrono::milliseconds::zero()) return now;
    const auto ahead =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (delay >= ahead) return Clock::time_point::max();
    return now + delay;
}

}  // namespace lumo::detail
