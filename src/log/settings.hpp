// The logging settings, the default levels and the output file.
#pragma once

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lumo/log.hpp"

namespace lumo::detail {

// Logging settings, with their default names.
extern std::string logFileName;
extern std::string configFileName;
// The other logging settings: directories searched for the configuration file, in the order
// given, and the optional name providers.
extern std::vector<std::string> configDirectories;
extern std::string (*logFileNameProvider)();
extern std::string (*configFileNameProvider)();

// The default level table, by level; all off at load.
extern std::atomic<bool> defaultLevels[LogArea::levelSlots];
// The output file, once the setup opened one; it stays open until unload, so that work still
// running while later objects are destroyed can log.
extern std::unique_ptr<std::ofstream> logOutputFile;

}  // namespace lumo::detail
