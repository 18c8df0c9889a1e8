/*
 * Checks the logger that writes one line when a scope is entered and another when it is left. The
 * tests open a capture, let a FunctionLogger live for a block, and compare the lines written since
 * the capture began. Stamps are cut off and durations replaced by a fixed letter, so whole lines
 * can be compared exactly. Other tests cover when a logger stays silent, what happens on
 * exceptions, and that a silent one costs no allocation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "allocation_counter.hpp"
#include "log_file.hpp"
#include "lumo/log.hpp"

namespace {

using logtest::LogCapture;
using logtest::LogTest;
using logtest::parseLine;
using lumo::FunctionLogger;
using lumo::Loggable;

class FunctionLoggerTest : public LogTest {
protected:
    // The lines since `capture` without stamps, the duration of exit lines written as D.
    static std::vector<std::string> rests(const LogCapture& capture) {
        static const std::regex duration(R"(return in \d+\.\d{6} seconds$)");
        std::vector<std::string> result;
        for (const std::string& line : capture.lines()) {
            const auto parsed = parseLine(line);
            if (!parsed) {
                // A line that cannot be parsed stays in the result, so the comparison fails and
                // shows it instead of passing over it.
                result.push_back("malformed: " + line);
                continue;
            }
            result.push_back(std::regex_replace(parsed->rest, duration, "return in D seconds"));
        }
        return result;
    }

    static double durationOf(const std::string& line) {
        static const std::regex duration(R"(return in (\d+\.\d{6}) seconds$)");
        std::smatch match;
        // -1 stands for a line without a duration; it is below any real time, so a minimum check
        // on it fails.
        return std::regex_search(line, match, duration) ? std::stod(match[1]) : -1;
    }
};

TEST_F(FunctionLoggerTest, WritesEntryAndExitLinesLabelledFunc) {
    LogArea* area = freshArea();
    Loggable::enable(area, {LOG_FUNCTION});
    LogCapture capture;
    { FunctionLogger logger(area, "src/connection.src", 88, "Connection::open"); }
    // Only the file name is kept of src/connection.src. The exit line carries the same line number
    // negated, 88 becoming -88, which tells the two lines apart.
    const std::string prefix = "FUNC | " + area->name + " | Connection::open ";
    EXPECT_EQ(rests(capture), (std::vector<std::string>{
                                  prefix + "(connection.src:88) | enter",
                                  prefix + "(connection.src:-88) | return in D seconds",
                              }));
    const auto lines = capture.lines();
    // An assertion, not an expectation, because the next line indexes both entries and
    // dereferences the parsed results.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parseLine(lines[0])->thread, parseLine(lines[1])->thread);
}

TEST_F(FunctionLoggerTest, LogsOnlyWhenBothLevelsAreOn) {
    struct Case {
        std::initializer_list<LogLevelT> enabled;
        bool logged;
    };
    const Case cases[] = {
        {{LOG_DEBUG}, false},
        {{LOG_FUNCTION}, false},
        {{LOG_DEBUG, LOG_FUNCTION}, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets an area of its own, since a level enabled for one case would still be on
        // in the next.
        LogArea* area = freshArea(std::to_string(index++));
        Loggable::enable(area, c.enabled);
        LogCapture capture;
        { FunctionLogger logger(area, LOG_DEBUG, "f.src", 3, "f"); }
        const auto lines = rests(capture);
        if (!c.logged) {
            EXPECT_TRUE(lines.empty()) << capture.text();
            continue;
        }
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "FUNC | " + area->name + " | f (f.src:3) | enter",
                             "FUNC | " + area->name + " | f (f.src:-3) | return in D seconds",
                         }));
    }

    // Without a level, LOG_FUNCTION alone decides.
    LogArea* area = freshArea(".plain");
    LogCapture capture;
    { FunctionLogger logger(area, "f.src", 3, "f"); }
    EXPECT_TRUE(rests(capture).empty());
    Loggable::enable(area, {LOG_FUNCTION});
    { FunctionLogger logger(area, "f.src", 3, "f"); }
    // The capture has been open since before the silent logger, so a count of 2 also shows that
    // the first scope added nothing later.
    EXPECT_EQ(rests(capture).size(), 2u);
}

TEST_F(FunctionLoggerTest, NestedLoggersCloseInReverseOrder) {
    LogArea* area = freshArea();
    Loggable::enable(area, {LOG_FUNCTION});
    LogCapture capture;
    {
        FunctionLogger outer(area, "f.src", 10, "outer");
        {
            // A traced function may itself log under a guard.
            Loggable::Guard guard;
            // Declared after the guard and therefore destroyed before it, so the inner exit line
            // is written while this thread still holds the guard. The error line falls between the
            // inner enter and exit lines.
            FunctionLogger inner(area, "f.src", 20, "inner");
            *getLogger(area, LOG_ERROR, nullptr, 0, nullptr) << "inside" << std::endl;
        }
    }
    const std::string a = "FUNC | " + area->name + " | ";
    EXPECT_EQ(rests(capture), (std::vector<std::string>{
                                  a + "outer (f.src:10) | enter",
                                  a + "inner (f.src:20) | enter",
                                  "ERROR | " + area->name + " | inside",
                                  a + "inner (f.src:-20) | return in D seconds",
                                  a + "outer (f.src:-10) | return in D seconds",
                              }));
}

// The exit line comes from the destructor, which also runs while the stack unwinds. Nothing may
// escape from it there, or the program would terminate.
TEST_F(FunctionLoggerTest, ExceptionLeavingTheScopeStillWritesTheExitLine) {
    LogArea* area = freshArea();
    Loggable::enable(area, {LOG_FUNCTION});
    LogCapture capture;
    EXPECT_THROW(
        {
            FunctionLogger logger(area, "f.src", 5, "throws");
            throw std::runtime_error("out");
        },
        std::runtime_error);
    const auto lines = rests(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "FUNC | " + area->name + " | throws (f.src:-5) | return in D seconds");
}

TEST_F(FunctionLoggerTest, DurationIsTheTimeSpentInTheScope) {
    LogArea* area = freshArea();
    Loggable::enable(area, {LOG_FUNCTION});
    LogCapture capture;
    {
        FunctionLogger logger(area, "f.src", 5, "sleeps");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only a lower bound is checked: the sleep lasts at least 20 ms, but a busy machine may
    // stretch it by any amount.
    EXPECT_GE(durationOf(lines[1]), 0.020) << lines[1];
}

// The choice to log is made once, in the constructor. Asking again at the end would write an exit
// line that has no enter line.
TEST_F(FunctionLoggerTest, SilentLoggerStaysSilentWhenLevelsComeOnMeanwhile) {
    LogArea* area = freshArea();
    LogCapture capture;
    {
        FunctionLogger logger(area, "f.src", 5, "f");
        Loggable::enable(area, {LOG_FUNCTION});
    }
    EXPECT_EQ(capture.text(), "");
}

// Without a file name the parenthesis goes altogether, and line number 5 with it. Without a
// function name only the place remains, with its sign still marking the exit.
TEST_F(FunctionLoggerTest, NullTextsGiveTheShorterPrefixes) {
    LogArea* area = freshArea();
    Loggable::enable(area, {LOG_FUNCTION});
    LogCapture capture;
    { FunctionLogger logger(area, nullptr, 5, "noFile"); }
    { FunctionLogger logger(area, "f.src", 6, nullptr); }
    const std::string a = "FUNC | " + area->name + " | ";
    EXPECT_EQ(rests(capture), (std::vector<std::string>{
                                  a + "noFile | enter",
                                  a + "noFile | return in D seconds",
                                  a + "(f.src:6) | enter",
                                  a + "(f.src:-6) | return in D seconds",
                              }));
}

TEST_F(FunctionLoggerTest, SilentLoggerAllocatesAndWritesNothing) {
    LogArea* area = freshArea();
    Loggable::enable(area, {LOG_DEBUG});
    LogCapture capture;
    int allocations = 0;
    {
        logtest::AllocationCounter counter;
        {
            // With only LOG_DEBUG on, the three loggers are silent for different reasons: the
            // first lacks LOG_FUNCTION, the second has its own level but lacks LOG_FUNCTION, and
            // the third lacks both.
            FunctionLogger plain(area, "f.src", 1, "f");
            FunctionLogger debug(area, LOG_DEBUG, "f.src", 2, "f");
            FunctionLogger off(area, LOG_TRACE, "f.src", 3, "f");
        }
        // Read after the loggers are destroyed, so their destructors count too, but before the
        // checks below, which may allocate themselves.
        allocations = counter.count();
    }
    EXPECT_EQ(capture.text(), "");
    // The check for silence comes first because it holds everywhere; only the allocation count
    // depends on the replaced operator new.
    if (!logtest::AllocationCounter::available()) {
        GTEST_SKIP() << "allocations are not counted here";
    }
    EXPECT_EQ(allocations, 0);
    // The object may hold a single pointer and nothing more, so any further state of an active
    // logger has to live elsewhere.
    static_assert(sizeof(FunctionLogger) == sizeof(void*));
}

}  // namespace
