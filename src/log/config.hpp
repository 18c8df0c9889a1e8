// Reading the logging configuration and the one-time setup of the output.
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "lumo/log.hpp"

namespace lumo::detail {

// What a configuration names; everything it does not name stays unset, so a later file
// overrides an earlier one key by key.
struct LogLevelSettings {
    std::array<std::optional<bool>, LogArea::levelSlots> levels;
};

struct LogAreaSettings {
    std::string area;
    LogLevelSettings settings;
};

struct LogConfig {
    std::optional<std::string> output;
    LogLevelSettings defaults;
    std::vector<LogAreaSettings> areas;
};

// Reads the first JSON value of `text`, after an optional UTF-8 byte order mark; what follows
// it is not examined, and members of unknown names or of the wrong type are left out. Throws
// the JSON library's parse error when there is no JSON value. Touches no process state, so it
// may be called from anywhere (fuzz targets included).
LogConfig parseLogConfig(std::istream& text);
LogConfig parseLogConfig(const std::string& text);

// Writes `config` into logFileName, defaultLevels and the areas registered now.
void applyLogConfig(const LogConfig& config);

// Reads and applies one file. False, changing nothing, when the path is empty or the file
// cannot be opened (silently) or holds no JSON value (reported on the standard output).
bool readConfigFile(const std::string& path);

// The output stream, or null when logging is off. The first call runs the setup, once.
std::ostream* currentOutput();

// Sets a slot of defaultLevels and what the inline check reads for it. Hold logMutex.
void setDefaultLevel(int level, bool on);

// What the inline check reads for `level` of `area`, or of every area created through
// Loggable::Area, from the flags and the default. Hold logMutex.
void refreshLevelCheck(LogArea& area, int level);
void refreshLevelChecks(int level);

}  // namespace lumo::detail
