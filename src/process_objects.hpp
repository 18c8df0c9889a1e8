// The library's process-wide objects; process_objects.cpp defines them in their one order.
#pragma once

#include <map>
#include <mutex>
#include <regex>
#include <string>

class LogArea;

namespace lumo::detail {

namespace platform {
class ThreadPool;
}  // namespace platform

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

// Runs the asynchronous tasks; its threads start with the first task. At unload it waits for
// every task and joins its threads.
extern platform::ThreadPool threadPool;

}  // namespace lumo::detail
