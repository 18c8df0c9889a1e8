/*
 * Times a switched-off log check, a scoped function logger on a silent area and an enabled log
 * line, with spdlog cases as anchors for the check and the line. Static initialization directs the
 * output to a file in the temporary directory before main runs the cases. Each area is a
 * function-local static fetched before the timed loop, so creating or finding it is not in the
 * figure. Every case ends by handing its state to bench::countItems.
 */
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <fstream>
#include <memory>
#include <ostream>

#include "comparison.hpp"
#include "lumo/log.hpp"
#include "temporary_log_directory.hpp"

namespace {

// The output is set up once, by the first check of the process, so this runs before any
// benchmark. Logging needs a configuration file; an empty one keeps the default levels (errors
// and warnings) and what the areas below switch on.
const bool logFileSet = [] {
    const std::string config = bench::temporaryLogDirectory() + "/log-config.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the configuration is complete on disk before LogFile gets its path.
    std::ofstream(config) << "{}";
    lumo::Loggable::LogFile(bench::temporaryLogDirectory() + "/lumo.log", config);
    return true;
}();

LogArea* silentArea() {
    static LogArea* const area = lumo::Loggable::Area("bench.silent");
    return area;
}

LogArea* loudArea() {
    static LogArea* const area = [] {
        LogArea* created = lumo::Loggable::Area("bench.loud");
        lumo::Loggable::enable(created, {LOG_INFO});
        return created;
    }();
    return area;
}

// Our line: "<stamp> | T<thread> | <level> | <area> | <function> (<file>:<line>) | <message>".
const char* const spdlogPattern = "%Y-%m-%d %H:%M:%S.%f | T%t | %l | %n | %! (%s:%#) | %v";

std::shared_ptr<spdlog::logger> spdlogFileLogger(const char* name) {
    // Built directly instead of through spdlog's factory functions, which register the logger and
    // throw on a name already taken: a benchmark function is entered more than once, for
    // calibration and repetitions. The name also picks the file, so "loud" writes to loud.log.
    auto logger = std::make_shared<spdlog::logger>(
        name, std::make_shared<spdlog::sinks::basic_file_sink_mt>(bench::temporaryLogDirectory() +
                                                                  "/" + name + ".log"));
    logger->set_pattern(spdlogPattern);
    return logger;
}

void Ours_DisabledLogCheck(benchmark::State& state) {
    LogArea* const area = silentArea();
    for (auto _ : state) benchmark::DoNotOptimize(areaIsLoggable(area, LOG_DEBUG));
    bench::countItems(state);
}
BENCHMARK(Ours_DisabledLogCheck);

void Anchor_SpdlogShouldLog(benchmark::State& state) {
    const auto logger = spdlogFileLogger("silent");
    logger->set_level(spdlog::level::off);
    for (auto _ : state) benchmark::DoNotOptimize(logger->should_log(spdlog::level::debug));
    bench::countItems(state);
}
BENCHMARK(Anchor_SpdlogShouldLog);

void Ours_SilentFunctionLogger(benchmark::State& state) {
    LogArea* const area = silentArea();
    for (auto _ : state) {
        // Lives for one pass of the loop, so its construction and its destruction are both timed.
        lumo::FunctionLogger traced(area, __FILE__, __LINE__, __func__);
        benchmark::DoNotOptimize(&traced);
    }
    bench::countItems(state);
}
BENCHMARK(Ours_SilentFunctionLogger);

void Ours_EnabledLogLine(benchmark::State& state) {
    LogArea* const area = loudArea();
    int request = 0;
    for (auto _ : state) {
        lumo::Loggable::Guard guard;
        if (areaIsLoggable(area, LOG_INFO)) {
            *getLogger(area, LOG_INFO, __FILE__, __LINE__, __func__)
                << "request " << ++request << " done" << std::endl;
        }
    }
    bench::countItems(state);
}
BENCHMARK(Ours_EnabledLogLine);

void Anchor_SpdlogFileLine(benchmark::State& state) {
    const auto logger = spdlogFileLogger("loud");
    logger->set_level(spdlog::level::info);
    // Flushes after each line, to match the std::endl in our case.
    logger->flush_on(spdlog::level::info);
    int request = 0;
    for (auto _ : state) {
        // The source location is passed explicitly because the pattern prints function, file and
        // line, which a plain info() call would leave empty.
        logger->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::info,
                    "request {} done", ++request);
    }
    bench::countItems(state);
}
BENCHMARK(Anchor_SpdlogFileLine);

}  // namespace
