// The time stamp that starts every log line.
#pragma once

#include <cstdint>
#include <string>

namespace lumo::detail {

// "YYYY-MM-DD HH:MM:SS.uuuuuu" in local time, from 100-nanosecond ticks since 1970 UTC.
std::string formatLogStamp(std::int64_t ticks);

}  // namespace lumo::detail
