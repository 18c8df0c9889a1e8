// The installed and built-in executors and timer factory, the timer queues, and the tasks of
// the built-in asynchronous executor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "async/async_mutex.hpp"

namespace lumo {
class executor;
class timer_factory;
}  // namespace lumo

namespace lumo::detail {

class PendingTasks;
class TimerQueue;

// Made on first use and kept until unload, so that once it is there readers take no lock.
template <class T>
struct BuiltinSlot {
    std::shared_ptr<T> value;
    std::atomic<bool> made{false};
    std::mutex making;
};

template <class T, class Make>
std::shared_ptr<T> builtin(BuiltinSlot<T>& slot, Make make) {
    if (!slot.made.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(slot.making);
        if (!slot.value) slot.value = make();
        slot.made.store(true, std::memory_order_release);
    }
    return slot.value;
}

// Installed executor slots: written under a _synchronizer, read under a shared hold of
// asyncGate. The built-in executors' slots live here so that they outlive pendingTasks.
extern std::shared_ptr<executor> installedAsynchronousExecutor;
extern std::shared_ptr<executor> installedSynchronousExecutor;
extern BuiltinSlot<executor> builtinAsynchronousExecutor;
extern BuiltinSlot<executor> builtinSynchronousExecutor;

// Per gate slot, a handle of its own on the current executor, so that threads fetching it per
// submission count references on lines of their own. All empty, or all on the one current
// executor; written under a _synchronizer.
struct PerSlotHandles {
    std::shared_ptr<executor> handles[LifecycleGate::slotCount];
};
extern PerSlotHandles asynchronousBySlot;
extern PerSlotHandles synchronousBySlot;

// The installed timer factory slot, guarded like the executor slots.
extern std::shared_ptr<timer_factory> installedTimerFactory;
extern BuiltinSlot<timer_factory> builtinTimerFactory;

// Every timer queue that was used, so that unloading can stop those still alive. Guarded by
// timerMutex.
extern std::vector<std::weak_ptr<TimerQueue>> timerQueues;

// Tasks of the built-in asynchronous executor. Destroyed first: it waits for them.
extern PendingTasks pendingTasks;

}  // namespace lumo::detail
