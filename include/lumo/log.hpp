// Log levels and areas.
#pragma once

#include <atomic>
#include <string>

#include "lumo/common.hpp"

enum LogLevelT : int {
    LOG_DISABLED = -1,
    LOG_ERROR = 0,
    LOG_WARNING = 1,
    LOG_INFO = 2,
    LOG_DEBUG = 3,
    LOG_FUNCTION = 4,
    LOG_TODO = 5,
    LOG_TRACE = 6,
};

// A named set of per-level overrides of the default levels. Areas live until the
// process ends, so a LogArea* never dangles. The flags are atomic bytes so that a check
// on one thread may overlap a change on another.
class LUMO_API LogArea {
public:
    static constexpr int levelSlots = 10;

    explicit LogArea(std::string name);
    LogArea(const LogArea&) = delete;
    LogArea& operator=(const LogArea&) = delete;

    std::string name;
    std::atomic<bool> levelSet[levelSlots] = {};
    std::atomic<bool> levelEnabled[levelSlots] = {};
};
