#include "platform/local_time.hpp"

namespace lumo::detail::platform {

namespace {

// The Gregorian calendar repeats, weekdays included, every 400 years.
constexpr std::int64_t secondsPer400Years = 146097LL * 86400;

}  // namespace

bool toLocalTime(std::int64_t seconds, std::tm& local) {
    // The C runtime converts no time before 1970: such a time is converted 400 years later,
    // where the calendar is the same, and moved back. Its zone rules apply to every year.
    int centuriesShifted = 0;
    while (seconds < 0 && centuriesShifted < 40) {
        seconds += secondsPer400Years;
        centuriesShifted += 4;
    }
    const auto time = static_cast<std::time_t>(seconds);
    if (localtime_s(&local, &time) != 0) return false;
    local.tm_year -= centuriesShifted * 100;
    return true;
}

}  // namespace lumo::detail::platform
