// The library's process-wide objects; process_objects.cpp defines them in their one order.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/pending_tasks.hpp"
#include "lumo/log.hpp"

namespace lumo {
class BuildRegistration;
class JsCallingContext;
class executor;
class timer_factory;
}  // namespace lumo

namespace lumo::detail {

namespace platform {
class ThreadPool;
}  // namespace platform
class TimerThread;

// The build registration made last; constant-initialised, so registrations made while other
// libraries load find it already null.
extern BuildRegistration* latestRegistration;

// Lifecycle of every subscription, timers, installed executors and timer factory, and all-of
// flags.
extern std::recursive_mutex asyncMutex;
// The registry lock, which guards the callable id counter, the registry of live calling
// contexts and their tables, and beside it on its cache line the counter, which a registration
// then finds where the lock is.
struct alignas(64) RegistryLockAndCounter {
    std::mutex mutex;
    // Ids of registered callables, shared by every context and both kinds; the first id is 1.
    std::uint32_t callableIdCounter = 0;
};
extern RegistryLockAndCounter registryLockAndCounter;

// Holds the registry lock for one critical section, a few table operations long: a thread that
// finds it held tries again for a while before it sleeps, since waking a sleeper costs far more
// than the section it waits for.
class RegistryLock {
public:
    RegistryLock() {
        if (!registryLockAndCounter.mutex.try_lock()) acquireContended();
    }
    ~RegistryLock() { registryLockAndCounter.mutex.unlock(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    static void acquireContended();
};

// The live calling contexts by address, each with a weak reference once one could be taken:
// its use count tells whether the context is owned, without touching the context itself.
extern std::unordered_map<std::uintptr_t, std::weak_ptr<JsCallingContext>> liveContexts;

// Logging settings, with their default names.
extern std::string logFileName;
extern std::string configFileName;
// The other logging settings: directories searched for the configuration file, in the order
// given, and the optional name providers.
extern std::vector<std::string> configDirectories;
extern std::string (*logFileNameProvider)();
extern std::string (*configFileNameProvider)();

// Per name, the area of that name created last.
extern std::map<std::string, LogArea*> areaRegistry;
// Every area created, the replaced ones included. They are freed only when the library is
// unloaded, so a LogArea* stays valid for as long as code of the library can be called.
extern std::vector<std::unique_ptr<LogArea>> allAreas;

// Finds compiler-made lambda call operators in function names, to write them short.
extern const std::regex lambdaNamePattern;
extern const std::string logSeparator;

// The application's own area, "ZAF App".
extern LogArea* const defaultLogArea;

// The default level table, by level; all off at load.
extern std::atomic<bool> defaultLevels[LogArea::levelSlots];
// The output file, once the setup opened one; it stays open until unload, so that work still
// running while later objects are destroyed can log.
extern std::unique_ptr<std::ofstream> logOutputFile;

// The output lock, held while a log line is written.
extern std::recursive_mutex logMutex;

// Runs the asynchronous tasks; its threads start with the first task. At unload it waits for
// every task and joins its threads.
extern platform::ThreadPool threadPool;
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
