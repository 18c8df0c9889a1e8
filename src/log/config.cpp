#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "log/area_registry.hpp"
#include "log/config.hpp"
#include "log/output_lock.hpp"
#include "log/settings.hpp"
#include "lumo/log.hpp"
#include "platform/output_file.hpp"
#include "platform/regular_file.hpp"

namespace lumo {

using detail::logMutex;
using Lock = std::lock_guard<std::recursive_mutex>;

// The settings take the output lock too, so that a change cannot overlap the setup.

void Loggable::ConfigPath(const std::string& directory) {
    Lock lock(logMutex);
    auto& directories = detail::configDirectories;
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
        directories.push_back(directory);
    }
}

void Loggable::LogFile(const std::string& logFile, const std::string& configFile) {
    Lock lock(logMutex);
    detail::logFileName = logFile;
    // Each slot is stored its final value, so a concurrent check never sees errors off.
    for (int level = 0; level < LogArea::levelSlots; ++level) {
        detail::setDefaultLevel(level, level == LOG_ERROR || level == LOG_WARNING);
    }
    if (!configFile.empty()) detail::configFileName = configFile;
}

void Loggable::LogFile(std::string (*logFileNameProvider)(),
                       std::string (*configFileNameProvider)()) {
    Lock lock(logMutex);
    detail::logFileNameProvider = logFileNameProvider;
    detail::configFileNameProvider = configFileNameProvider;
}

std::string Loggable::getLogConfigFileName() {
    Lock lock(logMutex);
    if (detail::configFileNameProvider != nullptr) {
        std::string provided = detail::configFileNameProvider();
        if (!provided.empty()) return provided;
    }
    return detail::configFileName;
}

std::string Loggable::getLogFileName() {
    Lock lock(logMutex);
    if (detail::logFileNameProvider != nullptr) return detail::logFileNameProvider();
    return detail::logFileName;
}

}  // namespace lumo

void initZAFLoggable(std::string (*logFileNameProvider)(),
                     std::string (*configFileNameProvider)()) {
    lumo::Loggable::LogFile(logFileNameProvider, configFileNameProvider);
}

namespace lumo::detail {

std::atomic<LevelCheck> levelChecks[LogArea::levelSlots] = {};

namespace {

// Set up lazily, under the output lock. outputSetUp marks a setup that has begun, so that a
// provider or file read that logs on the setup's own thread finds logging off instead of
// starting it again; outputReady publishes outputStream to the lock-free path once it is final.
std::ostream* outputStream = nullptr;
bool outputSetUp = false;
std::atomic<bool> outputReady{false};

LevelCheck checkFor(bool on) {
    return on ? LevelCheck::on : LevelCheck::off;
}

void disableLogging(const std::string& name) {
    std::cerr << "Cannot open logger for file '" << name << "'" << std::endl;
    logFileName.clear();
}

std::ostream* openOutput(const std::string& name) {
    if (name == "stdout") return &std::cout;
    if (name == "stderr") return &std::cerr;
    if (name == "stdlog") return &std::clog;
    auto file = platform::openOutputFile(name);
    if (!file) return nullptr;
    logOutputFile = std::move(file);
    return logOutputFile.get();
}

void setUpOutput() {
    if (logFileName.empty()) return;

    bool read = false;
    // A copy: a provider called below may add a directory.
    const std::vector<std::string> directories = configDirectories;
    for (const std::string& directory : directories) {
        if (readConfigFile(directory + "/" + configFileName)) read = true;
    }
    if (readConfigFile(Loggable::getLogConfigFileName())) read = true;
    if (!read) {
        disableLogging(logFileName);
        return;
    }

    const std::string name = Loggable::getLogFileName();
    std::ostream* output = openOutput(name);
    if (output == nullptr) {
        disableLogging(name);
        return;
    }
    output->setf(std::ios::boolalpha);
    output->setf(std::ios::fixed, std::ios::floatfield);
    output->precision(6);
    outputStream = output;
}

}  // namespace

void applyLogConfig(const LogConfig& config) {
    Lock lock(logMutex);
    if (config.output) logFileName = *config.output;
    for (int level = 0; level < LogArea::levelSlots; ++level) {
        if (const auto value = config.defaults.levels[level]) setDefaultLevel(level, *value);
    }
    for (const LogAreaSettings& entry : config.areas) {
        const auto found = areaRegistry.find(entry.area);
        if (found == areaRegistry.end()) continue;
        LogArea& area = *found->second;
        for (int level = 0; level < LogArea::levelSlots; ++level) {
            if (const auto value = entry.settings.levels[level]) {
                area.levelEnabled[level].store(*value, std::memory_order_relaxed);
                area.levelSet[level].store(true, std::memory_order_release);
            }
        }
    }
}

bool readConfigFile(const std::string& path) {
    if (path.empty()) return false;
    // Only a regular file: opening a FIFO would wait here for a writer, under the output lock.
    const std::optional<std::string> text = platform::readRegularFile(path);
    if (!text) return false;
    try {
        applyLogConfig(parseLogConfig(*text));
    } catch (const std::exception& error) {
        std::cout << "Error reading logger config file: " << error.what() << std::endl;
        return false;
    }
    return true;
}

namespace {

// Apart from currentOutput, so that its fast path saves no registers for the setup.
[[gnu::noinline]] std::ostream* setUpOutputOnce() {
    // Under the output lock rather than a once-flag: a thread that holds a Guard while making
    // the first check would otherwise wait for the flag while the setup waits for its lock.
    Lock lock(logMutex);
    if (!outputSetUp) {
        outputSetUp = true;
        struct Publish {
            ~Publish() {
                for (int level = 0; level < LogArea::levelSlots; ++level) {
                    levelChecks[level].store(
                        outputStream != nullptr
                            ? checkFor(defaultLevels[level].load(std::memory_order_relaxed))
                            : LevelCheck::noOutput,
                        std::memory_order_release);
                }
                outputReady.store(true, std::memory_order_release);
            }
        } publish;
        setUpOutput();
    }
    return outputStream;
}

}  // namespace

void setDefaultLevel(int level, bool on) {
    defaultLevels[level].store(on, std::memory_order_relaxed);
    if (outputReady.load(std::memory_order_relaxed) && outputStream != nullptr) {
        levelChecks[level].store(checkFor(on), std::memory_order_release);
    }
}

std::ostream* currentOutput() {
    if (outputReady.load(std::memory_order_acquire)) return outputStream;
    return setUpOutputOnce();
}

bool checkOutOfLine(LogArea* area, LogLevelT level) {
    if (currentOutput() == nullptr) return false;
    if (level < 0 || level >= LogArea::levelSlots) return false;
    if (area != nullptr && area->levelSet[level].load(std::memory_order_acquire)) {
        return area->levelEnabled[level].load(std::memory_order_relaxed);
    }
    return defaultLevels[level].load(std::memory_order_relaxed);
}

}  // namespace lumo::detail
