// Every process-wide object of the library, in the one order in which they are created at
// load; they are destroyed in reverse at unload. Keep them here and in this order. Creating
// them is all that loading does: Linux sends no load notification, so there are no thread
// notifications to switch off.
#include "async/async_mutex.hpp"
#include "async/executors_and_timers.hpp"
#include "async/pending_tasks.hpp"
#include "async/timer_queue.hpp"
#include "context/registry.hpp"
#include "log/area_registry.hpp"
#include "log/line_format.hpp"
#include "log/output_lock.hpp"
#include "log/settings.hpp"
#include "lumo/log.hpp"
#include "lumo/subscription.hpp"
#include "platform/thread_pool.hpp"
#include "util/latest_registration.hpp"

namespace lumo::detail {

BuildRegistration* latestRegistration = nullptr;

LifecycleGate asyncGate;
std::mutex allOfLocks[allOfLockCount];
std::recursive_mutex timerMutex;
CallableIdCounter callableIdCounter;
RegistryShard registryShards[registryShardCount];
RegistryReaderSlot registryReaderSlots[registryReaderSlotCount];

std::string logFileName{"mrq_app.log"};
std::string configFileName{"mrq_log.conf"};
std::vector<std::string> configDirectories;
std::string (*logFileNameProvider)() = nullptr;
std::string (*configFileNameProvider)() = nullptr;

std::map<std::string, LogArea*> areaRegistry;
std::vector<std::unique_ptr<LogArea>> allAreas;

const std::regex lambdaNamePattern{R"(<lambda_[0-9a-fA-F]*>::operator\s*\(\s*\))",
                                   std::regex::ECMAScript};
const std::string logSeparator{" | "};

LogArea* const defaultLogArea = [] {
    auto* area = allAreas.emplace_back(std::make_unique<LogArea>("ZAF App")).get();
    areaRegistry[area->name] = area;
    return area;
}();

std::atomic<bool> defaultLevels[LogArea::levelSlots] = {};
// Before the output lock, so it is closed after everything that may still log at unload.
std::unique_ptr<std::ofstream> logOutputFile;

std::recursive_mutex logMutex;

// Destroyed before the locks and the logging objects, so tasks still running at unload may use
// them. The flag is constant-initialised and outlives the pool.
platform::ThreadPool platform::threadPool;
std::atomic<bool> platform::ThreadPool::tasksRunOnCallerThread{false};

std::shared_ptr<executor> installedAsynchronousExecutor;
std::shared_ptr<executor> installedSynchronousExecutor;
BuiltinSlot<executor> builtinAsynchronousExecutor;
BuiltinSlot<executor> builtinSynchronousExecutor;
// After the slots above: they hold what these handles keep.
PerSlotHandles asynchronousBySlot;
PerSlotHandles synchronousBySlot;

std::shared_ptr<timer_factory> installedTimerFactory;
BuiltinSlot<timer_factory> builtinTimerFactory;

std::vector<std::weak_ptr<TimerQueue>> timerQueues;

// Last, so that it is destroyed first: it waits for the tasks still running, which may touch
// everything above.
PendingTasks pendingTasks;

}  // namespace lumo::detail
