// Logging: levels, areas, the output lock, configuration, the log line and function tracing.
//
// A line is written as: take a Loggable::Guard, ask areaIsLoggable(area, level), and only if
// that is true write *getLogger(area, level, __FILE__, __LINE__, __func__), the message and
// std::endl, then release the guard. Any thread may log; the guard keeps lines whole. Areas
// and the output live as long as the library stays loaded.
#pragma once

#include <atomic>
#include <initializer_list>
#include <iosfwd>
#include <string>

#include "lumo/macros.hpp"

enum LogLevelT : int {
    LOG_DISABLED = -1,
    LOG_ERROR = 0,
    LOG_WARNING = 1,
    LOG_INFO = 2,
    LOG_DEBUG = 3,
    LOG_FUNCTION = 4,
    LOG_TODO = 5,
    LOG_TRACE = 6,
};

namespace lumo::detail {
// What the inline check reads per level: whether a line is written, or why that cannot be said
// yet. Before the setup every slot is notSetUp.
enum class LevelCheck : unsigned char { notSetUp, noOutput, off, on };
}  // namespace lumo::detail

// A named set of per-level overrides of the default levels. Areas live as long as the
// library stays loaded, so a LogArea* never dangles. The flags are atomic bytes so that a check
// on one thread may overlap a change on another. Change them through Loggable::enable or the
// configuration, which also keep `checks`.
class LUMO_API LogArea {
public:
    static constexpr int levelSlots = 10;

    explicit LogArea(std::string name);
    LogArea(const LogArea&) = delete;
    LogArea& operator=(const LogArea&) = delete;

    std::string name;
    std::atomic<bool> levelSet[levelSlots] = {};
    std::atomic<bool> levelEnabled[levelSlots] = {};
    // Per level, the answer of the check for this area: the flags above and the default levels
    // in one byte, so that a check reads one.
    std::atomic<lumo::detail::LevelCheck> checks[levelSlots] = {};
};

namespace lumo::detail {

// The answer of the check for a null area: the default levels while the output is on.
extern LUMO_API std::atomic<LevelCheck> levelChecks[LogArea::levelSlots];

// The whole check, setting up the output when it is the first of the process. Out of line and
// cold, so that the inline check stays one read and falls through.
LUMO_COLD LUMO_API bool checkOutOfLine(LogArea* area, LogLevelT level);

}  // namespace lumo::detail

// Whether a line of `level` in `area` is to be written. The first check or line of the process
// sets up the output and reads the configuration. A null area follows the default levels.
// Inline, since callers ask before every message: after the setup it reads one byte.
LUMO_INLINE_API inline bool areaIsLoggable(LogArea* area, LogLevelT level) {
    using lumo::detail::LevelCheck;
    // Out of line, since a first check sets up the output whatever its level.
    if (level < 0 || level >= LogArea::levelSlots) return lumo::detail::checkOutOfLine(area, level);
    const std::atomic<LevelCheck>* const checks =
        area != nullptr ? area->checks : lumo::detail::levelChecks;
    const LevelCheck check = checks[level].load(std::memory_order_acquire);
    if (check < LevelCheck::off) {
        return check == LevelCheck::notSetUp && lumo::detail::checkOutOfLine(area, level);
    }
    return check == LevelCheck::on;
}

// Writes the prefix of a line and returns the stream on which the caller completes it; the
// standard output when logging is off. Checks no level and takes no lock: hold a Guard.
// `area`, `file` and `function` may each be null.
LUMO_API std::ostream* getLogger(LogArea* area, LogLevelT level, const char* file, int line,
                                 const char* function);

// The same as Loggable::LogFile with two providers.
LUMO_API void initZAFLoggable(std::string (*logFileNameProvider)(),
                              std::string (*configFileNameProvider)());

namespace lumo {

namespace detail {
struct FunctionEntry;
}  // namespace detail

class LUMO_API Loggable {
public:
    // Holds the output lock for its lifetime; the lock is recursive.
    struct LUMO_API Guard {
        struct Holder;

        Guard();
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        Holder* holder;
    };

    // Every call creates a new area; the registry then names the newest one.
    static LogArea* Area(const std::string& name);
    // Switch levels on and never off; levels outside the ten slots are skipped.
    static void enable(LogArea* area, std::initializer_list<LogLevelT> levels);
    static void enable(std::initializer_list<LogLevelT> levels);

    // The settings below are read once, by the first check or line of the process.
    static void ConfigPath(const std::string& directory);
    // Also resets the default levels to errors and warnings; an empty `configFile` keeps the
    // configuration file name.
    static void LogFile(const std::string& logFile, const std::string& configFile);
    // A null provider removes that provider.
    static void LogFile(std::string (*logFileNameProvider)(),
                        std::string (*configFileNameProvider)());
    static std::string getLogConfigFileName();
    static std::string getLogFileName();

    // prefix + text + suffix, or empty when `text` is null.
    static std::string Label(const char* prefix, const char* text, const char* suffix);

protected:
    Loggable();
    explicit Loggable(Loggable* parent);
    Loggable(const Loggable&) = default;
    Loggable(Loggable&&) = default;
    Loggable& operator=(const Loggable&) = default;
    Loggable& operator=(Loggable&&) = default;
    ~Loggable() = default;

    // Forward to the end of the parent chain; the result is that of the free function.
    bool areaIsLoggable(LogArea* area, LogLevelT level);
    std::ostream* getLogger(LogArea* area, LogLevelT level, const char* file, int line,
                            const char* function);

    Loggable* parent;
};

// Writes an "enter" line at construction and a "return in ... seconds" line at destruction,
// both labelled FUNC, when both `level` and LOG_FUNCTION are on for the area; otherwise it
// does nothing and allocates nothing. Inline up to the checks, so that a call that is not
// logged costs the checks alone.
class LUMO_API FunctionLogger {
public:
    FunctionLogger(LogArea* area, const char* file, int line, const char* function) {
        init(area, LOG_FUNCTION, file, line, function);
    }
    FunctionLogger(LogArea* area, LogLevelT level, const char* file, int line,
                   const char* function) {
        init(area, level, file, line, function);
    }
    ~FunctionLogger() {
        if (entry != nullptr) leave();
    }
    FunctionLogger(const FunctionLogger&) = delete;
    FunctionLogger& operator=(const FunctionLogger&) = delete;

private:
    void init(LogArea* area, LogLevelT level, const char* file, int line, const char* function) {
        entry = nullptr;
        if (::areaIsLoggable(area, level) &&
            (level == LOG_FUNCTION || ::areaIsLoggable(area, LOG_FUNCTION))) {
            enter(area, file, line, function);
        }
    }
    // Write the entry and the exit line. Cold, so that the silent path falls through: a logged
    // call pays for writing a line anyway.
    LUMO_COLD void enter(LogArea* area, const char* file, int line, const char* function);
    LUMO_COLD void leave() noexcept;

    detail::FunctionEntry* entry;
};

}  // namespace lumo
