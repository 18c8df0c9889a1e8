#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>

#include "log/output_lock.hpp"
#include "lumo/log.hpp"
#include "platform/system_clock.hpp"

namespace lumo {

namespace detail {

struct FunctionEntry {
    LogArea* area;
    const char* file;
    int line;
    const char* function;
    std::int64_t startTicks;
};

}  // namespace detail

void FunctionLogger::enter(LogArea* area, const char* file, int line, const char* function) {
    std::lock_guard<std::recursive_mutex> lock(detail::logMutex);
    auto logged = std::make_unique<detail::FunctionEntry>(
        detail::FunctionEntry{area, file, line, function, 0});
    *::getLogger(area, LOG_FUNCTION, file, line, function) << "enter" << std::endl;
    // Neither waiting for the lock nor writing the entry line counts towards the duration.
    logged->startTicks = detail::systemClockTicks();
    entry = logged.release();
}

void FunctionLogger::leave() noexcept {
    const std::int64_t endTicks = detail::systemClockTicks();
    const std::unique_ptr<detail::FunctionEntry> logged(entry);
    const std::int64_t microseconds = (endTicks - logged->startTicks) / detail::ticksPerMicrosecond;
    // A destructor must not throw: a failing lock or stream loses the exit line only.
    try {
        std::lock_guard<std::recursive_mutex> lock(detail::logMutex);
        *::getLogger(logged->area, LOG_FUNCTION, logged->file, -logged->line, logged->function)
            << "return in " << static_cast<double>(microseconds) / 1000000.0 << " seconds"
            << std::endl;
    } catch (const std::exception&) {
    }
}

}  // namespace lumo
