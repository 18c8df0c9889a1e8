// Each scenario of the one-time logging setup runs in a process of its own, started from this
// program, in a fresh working directory. The child makes the scenario's calls and reports what
// it saw; the parent compares the report, the standard streams and the files left behind.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "lumo/log.hpp"

namespace {

namespace fs = std::filesystem;
using lumo::Loggable;

// ---- The child's side.

// The named levels on for `area`, a word each, or "none".
std::string levelsOn(LogArea* area) {
    // The order of this table fixes the order of the words in the reports. In most scenarios the
    // first areaIsLoggable call made from here is also what starts the setup.
    static const std::pair<LogLevelT, const char*> levels[] = {
        {LOG_ERROR, "error"}, {LOG_WARNING, "warning"},   {LOG_INFO, "info"},
        {LOG_DEBUG, "debug"}, {LOG_FUNCTION, "function"}, {LOG_TODO, "todo"},
        {LOG_TRACE, "trace"},
    };
    std::string result;
    for (const auto& [level, word] : levels) {
        if (areaIsLoggable(area, level)) result += std::string(result.empty() ? "" : " ") + word;
    }
    return result.empty() ? "none" : result;
}

// The guard is held from the check to the end of the line. The fixed place "s.src" and 7 is what
// the expected texts show as "(s.src:7)".
void writeLine(LogArea* area, LogLevelT level, const std::string& message) {
    Loggable::Guard guard;
    if (areaIsLoggable(area, level)) {
        *getLogger(area, level, "s.src", 7, nullptr) << message << std::endl;
    }
}

std::string provideLogName() {
    return "provided.log";
}
std::string provideConfigName() {
    return "provided.conf";
}
// An empty name means different things by role: for the configuration the default name is used
// instead, while for the log it is taken as given and cannot be opened.
std::string provideNothing() {
    return "";
}

// A scenario: files written before the child starts (relative to the scenario's root; the
// working directory is "work"), what the child does, and what it must leave behind.
struct Scenario {
    // Serves as the argument that tells the child what to run and as the GoogleTest parameter
    // name, so it must be unique and made of letters, digits and underscores.
    const char* name;
    // Only files under "work/" land in the child's working directory; "dir/mrq_log.conf" lies
    // beside it, and the child reaches it as "../dir".
    std::map<std::string, std::string> files;
    // A plain function pointer, so the lambdas cannot capture; whatever a scenario needs is made
    // inside the child.
    void (*run)(std::ostream& report);
    // Compared as it is, while the two streams below are normalised first.
    std::string report;
    std::string out;
    std::string err;
    // Files of the working directory after the run, by name, with their content (log lines
    // normalised as in `normalise`); files written before the run that are not named here must
    // still be there.
    std::map<std::string, std::string> work;
};

// GoogleTest finds this overload by the argument's namespace and prints the name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* stream) {
    *stream << scenario.name;
}

const char* const cannotOpenDefault = "Cannot open logger for file 'mrq_app.log'\n";
// Ends in the text that normalise puts in place of the library's own message. Read errors are
// expected on the standard output, failures to open the log on the standard error.
const char* const readError = "Error reading logger config file: PARSE ERROR\n";
// Windows drops the trailing blanks of a file name.
#if defined(_WIN32)
const char* const stdoutWithABlankFile = "stdout";
#else
const char* const stdoutWithABlankFile = "stdout ";
#endif

// The parent and the child are the same program, so both read this table: the child takes `run`
// from its entry, the parent the files and the expectations.
const Scenario scenarios[] = {
    {"NoConfigurationAnywhere",
     {},
     [](std::ostream& report) {
         // Has no visible effect, because without a configuration file no output is opened. Asking
         // twice shows that the failed setup is not repeated: the message is expected once.
         Loggable::enable({LOG_ERROR});
         LogArea* net = Loggable::Area("Net");
         report << levelsOn(net) << '\n' << levelsOn(net) << '\n';
         // The name is empty once the setup has failed, even though the message names the default
         // file.
         report << "'" << Loggable::getLogFileName() << "'\n";
         // Without asking first, the line goes to the standard output.
         Loggable::Guard guard;
         *getLogger(net, LOG_INFO, "s.src", 7, nullptr) << "unasked" << std::endl;
     },
     "none\nnone\n''\n",
     "STAMP | TN | INFO | Net | (s.src:7) | unasked\n",
     cannotOpenDefault,
     {}},

    {"EmptyObjectLogsToTheDefaultFileEmptiedFirst",
     {{"work/mrq_log.conf", "{}"}, {"work/mrq_app.log", "from an earlier run\n"}},
     [](std::ostream& report) {
         LogArea* net = Loggable::Area("Net");
         LogArea* other = Loggable::Area("Other");
         // Switched on before the first check and still on after it, as an empty object names no
         // level to change. The other area shows that the default levels start switched off.
         Loggable::enable(net, {LOG_DEBUG});
         report << levelsOn(net) << '\n' << levelsOn(other) << '\n';
         writeLine(net, LOG_DEBUG, "fresh");
     },
     "debug\nnone\n",
     "",
     "",
     {{"mrq_app.log", "STAMP | TN | DEBUG | Net | (s.src:7) | fresh\n"}}},

    {"FirstCheckOfALevelOutsideTheSlotsSetsUp",
     {},
     [](std::ostream& report) { report << areaIsLoggable(nullptr, LOG_DISABLED) << '\n'; },
     "0\n",
     "",
     cannotOpenDefault,
     {}},

    {"LevelsSwitchedOnWithoutOutputStayOff",
     {},
     [](std::ostream& report) {
         // This first check runs the setup, which fails. The two calls after it would normally
         // switch on info, then errors and warnings, but both come too late to bring an output.
         report << levelsOn(nullptr) << '\n';
         Loggable::enable({LOG_INFO});
         Loggable::LogFile("mrq_app.log", "");
         report << levelsOn(nullptr) << '\n';
     },
     "none\nnone\n",
     "",
     cannotOpenDefault,
     {}},

    {"EmptyFile",
     {{"work/mrq_log.conf", ""}},
     [](std::ostream& report) { report << levelsOn(Loggable::Area("Net")) << '\n'; },
     "none\n",
     readError,
     cannotOpenDefault,
     {}},

    {"BrokenFile",
     {{"work/mrq_log.conf", "{\"error\": tru"}},
     [](std::ostream& report) {
         // Asks for errors and warnings, yet the report says "none": a main file that cannot be
         // parsed counts as no configuration, so no output is opened.
         Loggable::LogFile("mrq_app.log", "");
         report << levelsOn(Loggable::Area("Net")) << '\n';
     },
     "none\n",
     readError,
     cannotOpenDefault,
     {}},

    {"DirectoryFilesThenTheMainFileKeyByKey",
     {{"dir/mrq_log.conf", R"({"output": "dir.log", "error": false, "warning": true,
                              "info": true, "areas": [{"area": "Net", "trace": true}]})"},
      {"broken/mrq_log.conf", "{"},
      {"work/mrq_log.conf", R"({"info": false, "debug": true,
                               "areas": [{"area": "Net", "trace": false, "todo": true}]})"}},
     [](std::ostream& report) {
         Loggable::LogFile("mrq_app.log", "");  // errors and warnings on
         Loggable::ConfigPath("../broken");
         Loggable::ConfigPath("../dir");
         Loggable::ConfigPath("../broken");  // searched once
         // The trailing slash makes this a different path, so the broken file is read a second
         // time and two read errors are expected, not one or three.
         Loggable::ConfigPath("../broken/");
         LogArea* net = Loggable::Area("Net");
         report << levelsOn(net) << '\n' << levelsOn(Loggable::Area("Other")) << '\n';
         writeLine(net, LOG_TODO, "to the directory file's output");
     },
     "warning debug todo\nwarning debug\n",
     std::string(readError) + readError,
     "",
     {{"dir.log", "STAMP | TN | TODO | Net | (s.src:7) | to the directory file's output\n"}}},

    {"OutputToStandardError",
     {{"work/mrq_log.conf", R"({"output": "stderr", "info": true})"}},
     [](std::ostream&) {
         // Written without the helper because it inserts a boolean and a number: standard error
         // must get the same formatting as a log file.
         Loggable::Guard guard;
         if (areaIsLoggable(nullptr, LOG_INFO)) {
             *getLogger(nullptr, LOG_INFO, nullptr, 0, nullptr) << true << ' ' << 0.5 << std::endl;
         }
     },
     "",
     "",
     "STAMP | TN | INFO |  | true 0.500000\n",
     {}},

    {"OutputToStandardOutput",
     {{"work/mrq_log.conf", R"({"output": "stdout", "info": true})"}},
     [](std::ostream&) { writeLine(nullptr, LOG_INFO, "out"); },
     "",
     "STAMP | TN | INFO |  | (s.src:7) | out\n",
     "",
     {}},

    {"OutputToStandardLog",
     {{"work/mrq_log.conf", R"({"output": "stdlog", "info": true})"}},
     [](std::ostream&) { writeLine(nullptr, LOG_INFO, "log"); },
     "",
     "",
     "STAMP | TN | INFO |  | (s.src:7) | log\n",
     {}},

    {"OutputToAFile",
     {{"work/mrq_log.conf", R"({"output": "custom.log", "info": true})"}},
     [](std::ostream&) { writeLine(nullptr, LOG_INFO, "custom"); },
     "",
     "",
     "",
     {{"custom.log", "STAMP | TN | INFO |  | (s.src:7) | custom\n"}}},

    {"StdoutInCapitalsIsAFile",
     {{"work/mrq_log.conf", R"({"output": "STDOUT", "info": true})"}},
     [](std::ostream&) { writeLine(nullptr, LOG_INFO, "capitals"); },
     "",
     "",
     "",
     {{"STDOUT", "STAMP | TN | INFO |  | (s.src:7) | capitals\n"}}},

    {"StdoutWithATrailingBlankIsAFile",
     {{"work/mrq_log.conf", R"({"output": "stdout ", "info": true})"}},
     [](std::ostream&) { writeLine(nullptr, LOG_INFO, "blank"); },
     "",
     "",
     "",
     {{stdoutWithABlankFile, "STAMP | TN | INFO |  | (s.src:7) | blank\n"}}},

    // Names are UTF-8 on every platform (here one made by JSON escapes); on Windows the ANSI
    // code page would have made another name of it.
    {"OutputFileNamedBeyondAscii",
     {{"work/mrq_log.conf", R"({"output": "journal-\u00e9-\u65e5.log", "info": true})"}},
     [](std::ostream&) { writeLine(nullptr, LOG_INFO, "caf\u00e9"); },
     "",
     "",
     "",
     {{"journal-\u00e9-\u65e5.log", "STAMP | TN | INFO |  | (s.src:7) | caf\u00e9\n"}}},

    {"ConfigurationFilesNamedBeyondAscii",
     {{"r\u00e9pertoire/r\u00e9glages-\u65e5.conf", R"({"info": true})"},
      {"work/r\u00e9glages-\u65e5.conf", R"({"debug": true})"}},
     [](std::ostream& report) {
         // Directories are searched for the configuration name in force at the setup, so the call
         // after this one still decides which file is looked for. Info comes from the directory's
         // file and debug from the one in the working directory, which shows that both were found.
         Loggable::ConfigPath("../r\u00e9pertoire");
         Loggable::LogFile("mrq_app.log", "r\u00e9glages-\u65e5.conf");
         report << levelsOn(nullptr) << '\n';
     },
     "error warning info debug\n",
     "",
     "",
     {{"mrq_app.log", ""}}},

    {"OutputFileThatCannotBeOpened",
     {{"work/mrq_log.conf", R"({"output": "missing/app.log", "info": true})"}},
     [](std::ostream& report) {
         // The directory "missing" is not created and the default file is not tried instead, so
         // the levels stay off and the name is empty.
         report << levelsOn(nullptr) << '\n' << "'" << Loggable::getLogFileName() << "'\n";
     },
     "none\n''\n",
     "",
     "Cannot open logger for file 'missing/app.log'\n",
     {}},

    {"ValuesOfTheWrongTypeAreIgnored",
     {{"work/mrq_log.conf", R"({"output": 5, "error": "true", "warning": 1, "info": true,
                               "areas": [1, "Net", {"area": 5, "debug": true}, {"debug": true},
                                         {"area": "Net", "error": "yes", "todo": true}]})"}},
     [](std::ostream& report) {
         LogArea* net = Loggable::Area("Net");
         report << levelsOn(net) << '\n' << levelsOn(Loggable::Area("Other")) << '\n';
         writeLine(net, LOG_TODO, "default output");
     },
     "info todo\ninfo\n",
     "",
     "",
     {{"mrq_app.log", "STAMP | TN | TODO | Net | (s.src:7) | default output\n"}}},

    {"AreasGivenAsAnObjectAreIgnored",
     {{"work/mrq_log.conf", R"({"info": true, "areas": {"area": "Net", "debug": true}})"}},
     [](std::ostream& report) { report << levelsOn(Loggable::Area("Net")) << '\n'; },
     "info\n",
     "",
     "",
     {{"mrq_app.log", ""}}},

    {"AreasEntriesReachOnlyAreasRegisteredBeforeTheSetup",
     {{"work/mrq_log.conf", R"({"areas": [{"area": "Net", "debug": true, "info": true},
                                          {"area": "Net", "debug": false},
                                          {"area": "Twice", "debug": true},
                                          {"area": "Late", "debug": true}]})"}},
     [](std::ostream& report) {
         // Entries are applied in order, so the second one for Net takes debug away again and
         // leaves info.
         LogArea* net = Loggable::Area("Net");
         // Asking twice for one name registers two areas, and the configuration entry reaches the
         // later one only: "none" for the first, "debug" for the second.
         LogArea* first = Loggable::Area("Twice");
         LogArea* second = Loggable::Area("Twice");
         report << levelsOn(net) << '\n' << levelsOn(first) << '\n' << levelsOn(second) << '\n';
         // Registered after levelsOn has run the setup, so its entry in the file no longer reaches
         // it.
         report << levelsOn(Loggable::Area("Late")) << '\n';
     },
     "info\nnone\ndebug\nnone\n",
     "",
     "",
     {{"mrq_app.log", ""}}},

    {"EmptyLogFileNameBeforeTheFirstCheck",
     {{"work/mrq_log.conf", R"({"info": true})"}},
     [](std::ostream& report) {
         // An empty name given directly switches logging off quietly: no level is on, no file
         // appears and neither stream gets a message, although the configuration is valid.
         Loggable::LogFile("", "");
         report << levelsOn(nullptr) << '\n';
     },
     "none\n",
     "",
     "",
     {}},

    {"ByteOrderMarkAndTrailingText",
     {{"work/mrq_log.conf", "\xEF\xBB\xBF{\"info\": true} and then some text"}},
     [](std::ostream& report) { report << levelsOn(nullptr) << '\n'; },
     "info\n",
     "",
     "",
     {{"mrq_app.log", ""}}},

    {"NameProviders",
     {{"work/provided.conf", R"({"info": true})"}, {"work/mrq_log.conf", "{"}},
     [](std::ostream& report) {
         // The default configuration file is broken on purpose; the empty standard output shows
         // that it was not read. Only info is on, so unlike LogFile with two names, providers do
         // not switch on errors and warnings.
         initZAFLoggable(provideLogName, provideConfigName);
         report << Loggable::getLogFileName() << '\n' << Loggable::getLogConfigFileName() << '\n';
         report << levelsOn(nullptr) << '\n';
         writeLine(nullptr, LOG_INFO, "provided");
     },
     "provided.log\nprovided.conf\ninfo\n",
     "",
     "",
     {{"provided.log", "STAMP | TN | INFO |  | (s.src:7) | provided\n"}}},

    {"EmptyConfigurationNameFromAProviderFallsBack",
     {{"work/mrq_log.conf", R"({"info": true})"}},
     [](std::ostream& report) {
         // The null provider leaves the default log name in force, and the empty configuration
         // name gives way to "mrq_log.conf".
         Loggable::LogFile(nullptr, provideNothing);
         report << Loggable::getLogConfigFileName() << '\n' << levelsOn(nullptr) << '\n';
     },
     "mrq_log.conf\ninfo\n",
     "",
     "",
     {{"mrq_app.log", ""}}},

    {"EmptyLogNameFromAProviderFailsToOpen",
     {{"work/mrq_log.conf", R"({"info": true})"}},
     [](std::ostream& report) {
         // In contrast to an empty name passed to LogFile, this one reaches the opening step,
         // fails there and is reported with empty quotes.
         initZAFLoggable(provideNothing, nullptr);
         report << levelsOn(nullptr) << '\n';
     },
     "none\n",
     "",
     "Cannot open logger for file ''\n",
     {}},

    {"LogFileNamesBothFiles",
     {{"work/named.conf", R"({"info": true})"}, {"work/mrq_log.conf", "{"}},
     [](std::ostream& report) {
         // Opens nothing yet. The file is opened at the first check with the name given last, so
         // "named.log" must not appear in the directory.
         Loggable::LogFile("named.log", "named.conf");
         Loggable::LogFile("second.log", "");  // keeps the configuration name
         report << Loggable::getLogConfigFileName() << '\n' << levelsOn(nullptr) << '\n';
         writeLine(nullptr, LOG_INFO, "named");
     },
     "named.conf\nerror warning info\n",
     "",
     "",
     {{"second.log", "STAMP | TN | INFO |  | (s.src:7) | named\n"}}},

    {"SettingsChangedAfterTheSetup",
     {{"work/mrq_log.conf", R"({"info": true, "error": false})"}},
     [](std::ostream& report) {
         // Runs the setup, which fixes the output for the rest of the process. Info is the only
         // level on, as the file turns it on and error off.
         report << levelsOn(nullptr) << '\n';
         // The output stays; the default levels are reset still.
         Loggable::LogFile("other.log", "other.conf");
         // Also too late to matter: the configuration files have been read by now.
         Loggable::ConfigPath("..");
         report << levelsOn(nullptr) << '\n';
         writeLine(nullptr, LOG_WARNING, "still here");
     },
     "info\nerror warning\n",
     "",
     "",
     {{"mrq_app.log", "STAMP | TN | WARN |  | (s.src:7) | still here\n"}}},

    {"FirstCheckUnderAGuardWhileAnotherThreadWaitsInTheSetup",
     {{"work/mrq_log.conf", R"({"info": true})"}},
     [](std::ostream& report) {
         std::string levels;
         bool seen = false;
         std::thread other;
         {
             Loggable::Guard guard;
             // The string is written by this thread and read only after the join, so it needs no
             // lock.
             other = std::thread([&levels] { levels = levelsOn(nullptr); });
             // Let the other thread start the setup and wait for the lock held here.
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             // Must finish the setup on this thread, which already holds the lock. Waiting for the
             // other thread's setup instead would be a deadlock, since that thread is waiting for
             // this lock.
             seen = areaIsLoggable(nullptr, LOG_INFO);
         }
         // Joined after the guard's scope has closed, because the other thread cannot finish while
         // the lock is held.
         other.join();
         report << levels << '\n' << seen << '\n';
     },
     "info\n1\n",
     "",
     "",
     {{"mrq_app.log", ""}}},

    {"ThreadsMakingTheFirstCallAtOnceShareOneSetup",
     {{"broken/mrq_log.conf", "{"}, {"work/mrq_log.conf", R"({"info": true})"}},
     [](std::ostream& report) {
         Loggable::ConfigPath("../broken");
         constexpr int threadCount = 8;
         // Works as a starting gate: each thread counts it down and spins until it reaches zero,
         // so the eight first calls fall as close together as possible.
         std::atomic<int> arriving{threadCount};
         std::atomic<int> on{0};
         std::vector<std::thread> threads;
         for (int index = 0; index < threadCount; ++index) {
             threads.emplace_back([&, index] {
                 --arriving;
                 while (arriving.load() > 0) std::this_thread::yield();
                 // Four threads take the guard before the check and four check without it, so the
                 // setup is entered both with and without the lock held.
                 if (index % 2 == 0) {
                     // The documented order: the guard first, then the check.
                     Loggable::Guard guard;
                     if (areaIsLoggable(nullptr, LOG_INFO)) ++on;
                 } else if (areaIsLoggable(nullptr, LOG_INFO)) {
                     ++on;
                 }
             });
         }
         for (auto& thread : threads) thread.join();
         // The count shows that no thread got an answer before the setup was complete; the single
         // read error shows that the files were read once.
         report << on << " of " << threadCount << '\n';
     },
     "8 of 8\n",
     readError,
     "",
     {{"mrq_app.log", ""}}},

    // A FIFO without a writer would block the setup, under the output lock, for good.
    {"ConfigurationFilesThatAreNoRegularFilesAreNotRead",
     {{"work/mrq_log.conf", R"({"info": true})"}},
     []([[maybe_unused]] std::ostream& report) {
#if !defined(_WIN32)
         ::mkdir("fifos", 0755);
         ::mkfifo("fifos/mrq_log.conf", 0644);
         // The FIFO is skipped without a message, and the regular file in the working directory
         // still switches info on.
         Loggable::ConfigPath("fifos");
         report << levelsOn(nullptr) << '\n';
         // Gone before the parent looks, which would wait on it in turn.
         ::unlink("fifos/mrq_log.conf");
         ::rmdir("fifos");
#endif
     },
     "info\n",
     "",
     "",
     {{"mrq_app.log", ""}}},

    {"ConfigurationFileThatIsAFifoOnly",
     {},
     []([[maybe_unused]] std::ostream& report) {
#if !defined(_WIN32)
         ::mkfifo("fifo.conf", 0644);
         // Names the FIFO as the only configuration, which then counts as none at all: the default
         // log is reported as not opened, and no read error appears.
         Loggable::LogFile("mrq_app.log", "fifo.conf");
         // The first check runs on another thread, then the main thread checks again; the join
         // between them keeps the two report lines in order.
         std::thread other([&report] { report << levelsOn(nullptr) << '\n'; });
         other.join();
         writeLine(nullptr, LOG_ERROR, "not written");
         report << levelsOn(nullptr) << '\n';
         ::unlink("fifo.conf");
#endif
     },
     "none\nnone\n",
     "",
     cannotOpenDefault,
     {}},
};

// The stamp and thread fields vary; the text of the JSON library's messages is its own.
std::string normalise(const std::string& text) {
    // Covers the thread field with its closing bar, so "<stamp> | T412 | INFO" becomes "STAMP | TN
    // | INFO" for whatever number the system gave.
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \| T\d+ \|)");
    // Matches up to the end of the line but not the line break; the group keeps the opening words,
    // which "$1" puts back.
    static const std::regex parseError(
        R"((Error reading logger config file: )\[json\.exception\.parse_error\.\d+\][^\n]*)");
    return std::regex_replace(std::regex_replace(text, stamp, "STAMP | TN |"), parseError,
                              "$1PARSE ERROR");
}

const Scenario* findScenario(const std::string& name) {
    for (const Scenario& scenario : scenarios) {
        if (name == scenario.name) return &scenario;
    }
    return nullptr;
}

// The status tells the parent what went wrong: 3 for a name that is not in the table, 4 for a
// report that could not be written. The report has a file of its own, so the standard streams hold
// only what logging wrote.
int runChild(const std::string& name, const std::string& reportPath) {
    const Scenario* scenario = findScenario(name);
    if (scenario == nullptr) return 3;
    std::ofstream report(reportPath);
    scenario->run(report);
    return report.good() ? 0 : 4;
}

// ---- The parent's side.

// As text: the child writes its streams, its report and the log in text mode, which ends lines
// with CR LF on Windows.
std::string readFile(const fs::path& path) {
    // A file that cannot be opened reads as empty text. A log that is missing although expected
    // empty is therefore caught by the comparison of directory listings, not by its content.
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class SetupScenarioTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        root_ = testsupport::makeScratchDirectory("lumo_log_setup_");
        // The working directory lies one level below the root, so the report and the captured
        // streams stay out of its listing.
        fs::create_directories(root_ / "work");
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up does not turn into
        // a test failure.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path root_;
};

TEST_P(SetupScenarioTest, LeavesWhatIsExpected) {
    const Scenario& scenario = GetParam();
#if defined(_WIN32)
    const std::string name = scenario.name;
    // Goes by the scenario's name: a new scenario that makes FIFOs needs one of these two words in
    // its name to be skipped on Windows.
    if (name.find("Fifo") != std::string::npos ||
        name.find("NoRegularFiles") != std::string::npos) {
        GTEST_SKIP() << "Windows has no FIFOs";
    }
#endif
    // A set, because a name can be both written beforehand and expected afterwards, like
    // "mrq_app.log" in the scenario that empties an earlier log.
    std::set<std::string> expectedWork;
    // Names are UTF-8 here; on Windows a path made of narrow text would take the ANSI code page.
    for (const auto& [path, content] : scenario.files) {
        const fs::path file = root_ / fs::u8path(path);
        fs::create_directories(file.parent_path());
        // Binary mode keeps the bytes as given, which matters for the byte order mark and for line
        // ends.
        std::ofstream(file, std::ios::binary) << content;
        // Takes only files directly in the working directory; "broken/mrq_log.conf" has the parent
        // "broken" and is left out.
        if (fs::u8path(path).parent_path() == "work")
            expectedWork.insert(fs::u8path(path).filename().u8string());
    }
    for (const auto& [name, content] : scenario.work) expectedWork.insert(name);

    // Together with the program's name these are the four arguments main tests for. The 60 s limit
    // turns a deadlock in the setup into a failure instead of a hang.
    const auto child = testsupport::runThisProgram(
        {"--scenario", scenario.name, (root_ / "report.txt").string()},
        (root_ / "stdout.txt").string(), (root_ / "stderr.txt").string(), (root_ / "work").string(),
        std::chrono::seconds(60));
    // These three stop the test at once, since comparing the output of a child that did not run to
    // its end would only add misleading failures.
    ASSERT_TRUE(child.started) << "the scenario's process did not start: " << child.status;
    ASSERT_TRUE(child.endedInTime) << "the scenario did not end within 60 s";
    ASSERT_TRUE(child.exitedWithZero) << "status " << child.status << ", standard error:\n"
                                      << readFile(root_ / "stderr.txt");

    EXPECT_EQ(readFile(root_ / "report.txt"), scenario.report);
    EXPECT_EQ(normalise(readFile(root_ / "stdout.txt")), scenario.out);
    EXPECT_EQ(normalise(readFile(root_ / "stderr.txt")), scenario.err);

    std::set<std::string> work;
    for (const auto& entry : fs::directory_iterator(root_ / "work")) {
        // Directories are listed too, so a scenario has to remove those it makes in the working
        // directory.
        work.insert(entry.path().filename().u8string());
    }
    // The sets must be equal, so an unexpected file fails as surely as a missing one, for example
    // "other.log" after a late LogFile call.
    EXPECT_EQ(work, expectedWork);
    // Files that were only written beforehand are checked for presence above, not for content.
    for (const auto& [name, content] : scenario.work) {
        EXPECT_EQ(normalise(readFile(root_ / "work" / fs::u8path(name))), content) << name;
    }
}

// The lambda ends each test's name with its scenario, as in
// "Setup/SetupScenarioTest.LeavesWhatIsExpected/EmptyFile"; the default would be an index.
INSTANTIATE_TEST_SUITE_P(Setup, SetupScenarioTest, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    // Decided before GoogleTest sees the arguments, so a child runs its one scenario and no tests,
    // and its first logging call is the first in its process.
    if (argc == 4 && std::string(argv[1]) == "--scenario") return runChild(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
