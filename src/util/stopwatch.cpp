/*
 * Measures the time since construction or the last reset as a difference of clock ticks, kept
 * beside an optional id.
 */
#include <utility>

#include "lumo/util.hpp"
#include "platform/system_clock.hpp"

namespace lumo {

StopWatch::StopWatch() : startTicks(detail::systemClockTicks()) {}

// A null id becomes the empty string, since a std::string must not be built from null.
StopWatch::StopWatch(const char* stopWatchId)
    : startTicks(detail::systemClockTicks()), id(stopWatchId != nullptr ? stopWatchId : "") {}

StopWatch::StopWatch(const std::string& stopWatchId)
    : startTicks(detail::systemClockTicks()), id(stopWatchId) {}

StopWatch::StopWatch(const StopWatch& other) = default;
StopWatch::StopWatch(StopWatch&& other) noexcept = default;
StopWatch& StopWatch::operator=(const StopWatch& other) = default;
StopWatch& StopWatch::operator=(StopWatch&& other) noexcept = default;
StopWatch::~StopWatch() = default;

std::string StopWatch::getId() const {
    // Going through c_str ends the copy at the first null character.
    return std::string(id.c_str());
}

double StopWatch::getSeconds() const {
    // Any part of a microsecond is dropped here; 1500000 microseconds then give 1.5 seconds.
    const std::int64_t microseconds =
        (detail::systemClockTicks() - startTicks) / detail::ticksPerMicrosecond;
    return static_cast<double>(microseconds) / 1000000.0;
}

void StopWatch::reset() {
    startTicks = detail::systemClockTicks();
}

}  // namespace lumo
