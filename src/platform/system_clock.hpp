// The system clock in 100-nanosecond ticks since 1970-01-01 UTC: log stamps, function timings
// and stopwatches count in these ticks, whatever the tick of the standard clock is.
#pragma once

#include <cstdint>

namespace lumo::detail {

constexpr std::int64_t ticksPerSecond = 10'000'000;
constexpr std::int64_t ticksPerMicrosecond = 10;

std::int64_t systemClockTicks();

}  // namespace lumo::detail
