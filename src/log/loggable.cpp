/*
 * Creates log areas, switches levels on and lets a caller hold the output lock through a Guard.
 * Area and both enable forms take that same recursive lock, so a thread already holding a Guard
 * can call them. Each change also updates what the inline check reads.
 */
#include <memory>
#include <mutex>

#include "log/area_registry.hpp"
#include "log/config.hpp"
#include "log/output_lock.hpp"
#include "lumo/log.hpp"

namespace lumo {

using detail::logMutex;

// Locks when created and unlocks when deleted, so a Guard must be destroyed on the thread that
// made it.
struct Loggable::Guard::Holder {
    std::unique_lock<std::recursive_mutex> lock{logMutex};
};

Loggable::Guard::Guard() : holder(new Holder) {}

Loggable::Guard::~Guard() {
    delete holder;
}

Loggable::Loggable() : parent(nullptr) {}

Loggable::Loggable(Loggable* parentLoggable) : parent(parentLoggable) {}

namespace {

bool isSlot(LogLevelT level) {
    return level >= 0 && level < LogArea::levelSlots;
}

}  // namespace

// Under the output lock, so that a new area cannot overlap the configuration read.
LogArea* Loggable::Area(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(logMutex);
    LogArea* const created = detail::allAreas.emplace_back(std::make_unique<LogArea>(name)).get();
    for (int level = 0; level < LogArea::levelSlots; ++level) {
        detail::refreshLevelCheck(*created, level);
    }
    // A repeated name replaces the entry: configuration applied later reaches only the new area,
    // while allAreas keeps the older one alive.
    detail::areaRegistry[name] = created;
    return created;
}

void Loggable::enable(LogArea* area, std::initializer_list<LogLevelT> levels) {
    if (area == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(logMutex);
    for (const LogLevelT level : levels) {
        if (!isSlot(level)) continue;
        // The value before the flag that makes checks read it.
        area->levelEnabled[level].store(true, std::memory_order_relaxed);
        area->levelSet[level].store(true, std::memory_order_release);
        detail::refreshLevelCheck(*area, level);
    }
}

// An area with its own setting for a level keeps it, since checkOutOfLine looks at levelSet before
// the default.
void Loggable::enable(std::initializer_list<LogLevelT> levels) {
    std::lock_guard<std::recursive_mutex> lock(logMutex);
    for (const LogLevelT level : levels) {
        if (isSlot(level)) detail::setDefaultLevel(level, true);
    }
}

}  // namespace lumo
