/*
 * Stresses the logger from several threads at once and checks what must hold whatever the timing.
 * The first test has every thread write numbered lines and traced scopes, then parses the captured
 * output to prove that no line was torn, lost or reordered within its thread. The second changes
 * areas and levels while other threads log, and checks only the final levels. Both hold the
 * threads at a shared countdown so that their work overlaps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_file.hpp"
#include "lumo/log.hpp"

namespace {

using logtest::LogCapture;
using logtest::LogTest;
using lumo::FunctionLogger;
using lumo::Loggable;

class ConcurrencyTest : public LogTest {};

// Waits until all `count` threads arrived, so that they start together.
void arriveAndWait(std::atomic<int>& arriving) {
    // The counter must start at the number of threads that call this; a higher start would leave
    // them all spinning.
    --arriving;
    while (arriving.load() > 0) std::this_thread::yield();
}

TEST_F(ConcurrencyTest, ThreadsLoggingAtOnceWriteWholeLines) {
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 200;
    LogArea* area = freshArea();
    Loggable::enable(area, {LOG_INFO, LOG_FUNCTION});
    const std::string padding(120, '.');
    LogCapture capture;
    std::atomic<int> arriving{threadCount};
    logtest::runThreads(threadCount, [&](int thread) {
        arriveAndWait(arriving);
        for (int line = 0; line < linesPerThread; ++line) {
            if (line % 20 == 0) {
                // This object lives only to the end of the if block, so its enter and exit lines
                // are both written before the guard below is taken.
                FunctionLogger traced(area, "worker.src", 12, "Worker::step");
            }
            // The guard is held until the whole message has been streamed, which keeps pieces from
            // other threads out of the line.
            Loggable::Guard guard;
            if (areaIsLoggable(area, LOG_INFO)) {
                // Written in pieces, as callers do.
                *getLogger(area, LOG_INFO, "worker.src", 30, "Worker::run")
                    << "thread " << thread << " line " << line << ' ' << padding << std::endl;
            }
        }
    });

    const std::regex message(
        "INFO \\| " + area->name +
        R"( \| Worker::run \(worker.src:30\) \| thread (\d+) line (\d+) \.{120})");
    const std::regex traced(
        "FUNC \\| " + area->name +
        R"( \| Worker::step \(worker\.src:(12\) \| enter|-12\) \| return in \d+\.\d{6} seconds))");
    std::map<int, int> nextLine;
    int tracedLines = 0;
    for (const std::string& line : capture.lines()) {
        const auto parsed = logtest::parseLine(line);
        ASSERT_TRUE(parsed) << line;
        std::smatch match;
        if (std::regex_match(parsed->rest, match, message)) {
            // Each thread's lines arrive whole and in order.
            const int thread = std::stoi(match[1]);
            EXPECT_EQ(std::stoi(match[2]), nextLine[thread]++) << line;
        } else {
            ASSERT_TRUE(std::regex_match(parsed->rest, traced)) << line;
            ++tracedLines;
        }
    }
    EXPECT_EQ(nextLine.size(), static_cast<std::size_t>(threadCount));
    for (const auto& [thread, count] : nextLine) EXPECT_EQ(count, linesPerThread) << thread;
    EXPECT_EQ(tracedLines, threadCount * (linesPerThread / 20) * 2);
}

// Areas and levels change while other threads check and log.
TEST_F(ConcurrencyTest, TablesMayChangeWhileOtherThreadsLog) {
    constexpr int threadCount = 4;
    constexpr int rounds = 300;
    LogArea* shared = freshArea();
    std::atomic<int> arriving{threadCount};
    logtest::runThreads(threadCount, [&](int thread) {
        arriveAndWait(arriving);
        for (int round = 0; round < rounds; ++round) {
            if (thread == 0) {
                // Each round makes another area of the same name, so the set of areas grows while
                // the other threads check theirs.
                LogArea* area = Loggable::Area("Churn");
                Loggable::enable(area, {LOG_INFO});
                // Switched on halfway, at round 150, so that the other threads can meet this level
                // both off and on.
                if (round == rounds / 2) Loggable::enable(shared, {LOG_DEBUG});
                Loggable::enable({LOG_TODO});
            } else {
                logtest::writeLine(shared, LOG_DEBUG, nullptr, 0, nullptr, "churn");
                logtest::writeLine(shared, LOG_TODO, nullptr, 0, nullptr, "churn");
            }
        }
    });
    EXPECT_TRUE(areaIsLoggable(shared, LOG_DEBUG));
    EXPECT_TRUE(areaIsLoggable(shared, LOG_TODO));
}

}  // namespace
