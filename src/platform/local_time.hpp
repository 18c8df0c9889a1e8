// Conversion of seconds since 1970 UTC to the local calendar, safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace lumo::detail::platform {

// False when the C library cannot convert `seconds`.
bool toLocalTime(std::int64_t seconds, std::tm& local);

}  // namespace lumo::detail::platform
