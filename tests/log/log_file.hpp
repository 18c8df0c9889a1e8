// The log tests of one program share one output: a file in a fresh directory, set up before
// the first test. Tests read back what they appended to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumo/log.hpp"

namespace logtest {

std::string logFilePath();

// The lines appended to the log file since construction.
class LogCapture {
public:
    LogCapture();
    std::string text() const;
    std::vector<std::string> lines() const;

private:
    std::uintmax_t start_;
};

// A log line split after its stamp and thread fields.
struct LogLine {
    std::string stamp;
    std::uint64_t thread = 0;
    std::string rest;
};
// None when `line` does not start with a well-formed stamp and thread field.
std::optional<LogLine> parseLine(const std::string& line);

// Each test starts and ends with the default levels set to errors and warnings.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh area of a name unique to the test.
    LogArea* freshArea(const std::string& suffix = "");
};

// One whole line as callers write it, asking first.
void writeLine(LogArea* area, LogLevelT level, const char* file, int line, const char* function,
               const std::string& message);

// Runs work(0) ... work(count - 1) on threads of their own. A thread still running after
// `limit` cannot be joined, so the program is aborted instead of hanging.
void runThreads(int count, const std::function<void(int)>& work,
                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace logtest
