// The library's process-wide objects; process_objects.cpp defines them in their one order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "async/pending_tasks.hpp"

class LogArea;

namespace lumo {
class executor;
class timer_factory;
}  // namespace lumo

namespace lumo::detail {

class TimerThread;

// Lifecycle of every subscription, timers, installed executors and timer factory,
// pending asynchronous tasks and all-of flags.
extern std::recursive_mutex asyncMutex;
// The callable id counter, the registry of live calling contexts and their tables.
extern std::mutex registryMutex;

// Logging settings, with their default names.
extern std::string logFileName;
extern std::string configFileName;

// Per name, the area of that name created last.
extern std::map<std::string, LogArea*> areaRegistry;

// Finds compiler-made lambda call operators in function names, to write them short.
extern const std::regex lambdaNamePattern;
extern const std::string logSeparator;

// The application's own area, "ZAF App".
extern LogArea* const defaultLogArea;

// The output lock, held while a log line is written.
extern std::recursive_mutex logMutex;

// Executor slots, guarded by asyncMutex. The built-in executors are made on first use, but
// their slots live here so that they outlive pendingTasks.
extern std::shared_ptr<executor> installedAsynchronousExecutor;
extern std::shared_ptr<executor> installedSynchronousExecutor;
extern std::shared_ptr<executor> builtinAsynchronousExecutor;
extern std::shared_ptr<executor> builtinSynchronousExecutor;

// Timer factory slots, guarded by asyncMutex; the built-in one is made on first use.
extern std::shared_ptr<timer_factory> installedTimerFactory;
extern std::shared_ptr<timer_factory> builtinTimerFactory;

// Every timer thread started, so that unloading can stop those still alive. Guarded by
// asyncMutex.
extern std::vector<std::weak_ptr<TimerThread>> timerThreads;

// Tasks of the built-in asynchronous executor. Destroyed first: it waits for them.
extern PendingTasks pendingTasks;

}  // namespace lumo::detail
