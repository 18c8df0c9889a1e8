/*
 * Converts the standard system clock's time to whole ticks, dropping any remainder: 250
 * nanoseconds count as 2.
 */
#include "platform/system_clock.hpp"

#include <chrono>
#include <ratio>

namespace lumo::detail {

std::int64_t systemClockTicks() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, ticksPerSecond>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace lumo::detail
