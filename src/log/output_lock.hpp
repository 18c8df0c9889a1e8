#pragma once

#include <mutex>

namespace lumo::detail {

// Held while a log line is written, and while the settings change or the output is set up.
extern std::recursive_mutex logMutex;

}  // namespace lumo::detail
