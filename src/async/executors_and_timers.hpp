// The installed and built-in executors and timer factory, the timer queues, and the tasks of
// the built-in asynchronous executor.
#pragma once

#include <memory>
#include <vector>

namespace lumo {
class executor;
class timer_factory;
}  // namespace lumo

namespace lumo::detail {

class PendingTasks;
class TimerQueue;

// Executor slots, guarded by asyncMutex. The built-in executors are made on first use, but
// their slots live here so that they outlive pendingTasks.
extern std::shared_ptr<executor> installedAsynchronousExecutor;
extern std::shared_ptr<executor> installedSynchronousExecutor;
extern std::shared_ptr<executor> builtinAsynchronousExecutor;
extern std::shared_ptr<executor> builtinSynchronousExecutor;

// Timer factory slots, guarded by asyncMutex; the built-in one is made on first use.
extern std::shared_ptr<timer_factory> installedTimerFactory;
extern std::shared_ptr<timer_factory> builtinTimerFactory;

// Every timer queue that was used, so that unloading can stop those still alive. Guarded by
// asyncMutex.
extern std::vector<std::weak_ptr<TimerQueue>> timerQueues;

// Tasks of the built-in asynchronous executor. Destroyed first: it waits for them.
extern PendingTasks pendingTasks;

}  // namespace lumo::detail
