// Every process-wide object of the library, in the one order in which they are created at
// load; they are destroyed in reverse at unload. Keep them here and in this order.
#include "process_objects.hpp"

#include "lumo/log.hpp"
#include "lumo/subscription.hpp"

namespace lumo::detail {

std::recursive_mutex asyncMutex;
std::mutex registryMutex;

std::string logFileName{"mrq_app.log"};
std::string configFileName{"mrq_log.conf"};

std::map<std::string, LogArea*> areaRegistry;

const std::regex lambdaNamePattern{R"(<lambda_[0-9a-fA-F]*>::operator\s*\(\s*\))",
                                   std::regex::ECMAScript};
const std::string logSeparator{" | "};

// Areas are never destroyed: pointers to them stay valid until the process ends.
LogArea* const defaultLogArea = [] {
    auto* area = new LogArea("ZAF App");
    areaRegistry[area->name] = area;
    return area;
}();

std::recursive_mutex logMutex;

std::shared_ptr<executor> installedAsynchronousExecutor;
std::shared_ptr<executor> installedSynchronousExecutor;
std::shared_ptr<executor> builtinAsynchronousExecutor;
std::shared_ptr<executor> builtinSynchronousExecutor;

std::shared_ptr<timer_factory> installedTimerFactory;
std::shared_ptr<timer_factory> builtinTimerFactory;

std::vector<std::weak_ptr<TimerThread>> timerThreads;

// Last, so that it is destroyed first: it waits for the tasks still running, which may touch
// everything above.
PendingTasks pendingTasks;

}  // namespace lumo::detail
