#include "platform/system_clock.hpp"

#include <windows.h>

namespace lumo::detail {

namespace {

// From 1601-01-01, where the system clock counts, to 1970-01-01.
constexpr std::int64_t ticksFrom1601To1970 = 116444736000000000LL;

}  // namespace

std::int64_t systemClockTicks() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const auto ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks) - ticksFrom1601To1970;
}

}  // namespace lumo::detail
