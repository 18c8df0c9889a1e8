#include "log/stamp.hpp"

#include <ctime>

#include "lumo/util.hpp"
#include "platform/system_clock.hpp"

namespace lumo::detail {

std::string formatLogStamp(std::int64_t ticks) {
    // Floor division, so that a clock set before 1970 still gives a well-formed stamp.
    std::int64_t seconds = ticks / ticksPerSecond;
    std::int64_t rest = ticks % ticksPerSecond;
    if (rest < 0) {
        --seconds;
        rest += ticksPerSecond;
    }

    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[100] = "";
    // localtime_r: the plain form shares one result between all threads.
    if (localtime_r(&time, &local) == nullptr ||
        std::strftime(text, sizeof text, "%F %T", &local) == 0) {
        text[0] = '\0';
    }
    return vsprintf("%s.%06d", text, static_cast<int>(rest / ticksPerMicrosecond));
}

}  // namespace lumo::detail
