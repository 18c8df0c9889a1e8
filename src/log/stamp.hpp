// The time stamp that starts every log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumo::detail {

// Room for the longest stamp and its terminating zero.
constexpr std::size_t logStampCapacity = 108;

// "YYYY-MM-DD HH:MM:SS.uuuuuu" in local time, from 100-nanosecond ticks since 1970 UTC. The
// first form writes it zero-terminated into `text` and returns its length.
std::size_t formatLogStamp(std::int64_t ticks, char (&text)[logStampCapacity]);
std::string formatLogStamp(std::int64_t ticks);

}  // namespace lumo::detail
