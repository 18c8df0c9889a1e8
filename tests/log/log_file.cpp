/*
 * Gives the log tests one shared output file and lets each read back what it added. A global
 * environment makes a randomly named temporary directory, points the library at a file in it and
 * makes the first check before the tests run. A capture notes the file's size when built and later
 * reads from that offset, so it must not be built before that environment has run.
 */
#include "log_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace logtest {

namespace fs = std::filesystem;

namespace {

fs::path& directory() {
    static fs::path path;
    return path;
}

class LogFileEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        directory() = fs::temp_directory_path() /
                      ("lumo_log_tests_" + std::to_string(std::random_device{}()));
        fs::create_directories(directory());
        const std::string config = (directory() / "log.conf").string();
        // An empty JSON object names no output, so the log file given in the next call is the one
        // opened.
        std::ofstream(config) << "{}";
        lumo::Loggable::LogFile(logFilePath(), config);
        // The first check runs the one-time setup and so creates the file; file_size in LogCapture
        // would throw without it.
        ASSERT_TRUE(areaIsLoggable(nullptr, LOG_ERROR)) << "logging did not start";
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(directory(), ignored);
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new LogFileEnvironment);

}  // namespace

std::string logFilePath() {
    return (directory() / "test.log").string();
}

LogCapture::LogCapture() : start_(fs::file_size(logFilePath())) {}

std::string LogCapture::text() const {
    std::ifstream file(logFilePath(), std::ios::binary);
    // Binary mode makes the offset a plain byte count, the same unit as file_size.
    file.seekg(static_cast<std::streamoff>(start_));
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> result;
    std::istringstream stream(text());
    for (std::string line; std::getline(stream, line);) {
        // Windows writes text files with CRLF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        result.push_back(line);
    }
    return result;
}

std::optional<LogLine> parseLine(const std::string& line) {
    static const std::regex shape(
        R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}) \| T(\d+) \| (.*))");
    std::smatch match;
    if (!std::regex_match(line, match, shape)) return std::nullopt;
    return LogLine{match[1], std::stoull(match[2]), match[3]};
}

void LogTest::SetUp() {
    // Once the setup has run, this leaves the output as it is and only resets the default levels.
    lumo::Loggable::LogFile(logFilePath(), "");
}

void LogTest::TearDown() {
    lumo::Loggable::LogFile(logFilePath(), "");
}

LogArea* LogTest::freshArea(const std::string& suffix) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return lumo::Loggable::Area(std::string(test->test_suite_name()) + "." + test->name() + suffix);
}

void writeLine(LogArea* area, LogLevelT level, const char* file, int line, const char* function,
               const std::string& message) {
    lumo::Loggable::Guard guard;
    if (areaIsLoggable(area, level)) {
        *getLogger(area, level, file, line, function) << message << std::endl;
    }
}

void runThreads(int count, const std::function<void(int)>& work, std::chrono::seconds limit) {
    std::vector<std::future<void>> done;
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index) {
        // The task stores an exception from work in its future; thrown straight out of a thread it
        // would end the program.
        std::packaged_task<void()> task([&work, index] { work(index); });
        done.push_back(task.get_future());
        threads.emplace_back(std::move(task));
    }
    // One deadline covers the whole group: with a limit of 60 s, eight stuck threads cost 60 s,
    // not 480.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& future : done) {
        if (future.wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr, "FAILED: a thread did not finish in time\n");
            std::abort();
        }
    }
    for (auto& thread : threads) thread.join();
    // Rethrows the first stored exception by index, after the joins, because destroying a joinable
    // thread terminates the program.
    for (auto& future : done) future.get();
}

}  // namespace logtest
