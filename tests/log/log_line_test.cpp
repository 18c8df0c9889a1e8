/*
 * Checks the text of single log lines: the prefix fields, the level labels, the thread number, the
 * stamp and the formatting of inserted values. Most tests write through getLogger or writeLine,
 * read the new lines back with a LogCapture and split them with parseLine. The log stream is
 * shared by the whole program, so a test that changes its formatting has to put it back before it
 * ends.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>
#include <future>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <thread>

#include "log_file.hpp"
#include "lumo/log.hpp"

namespace {

using logtest::LogCapture;
using logtest::LogTest;
using logtest::parseLine;
using lumo::Loggable;

std::uint64_t systemThreadId() {
#if defined(_WIN32)
    return GetCurrentThreadId();
#else
    // Calls the kernel directly for the number of the calling thread, which on Linux equals the
    // process id only in the main thread.
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
#endif
}

// The line as getLogger and the caller make it, without its stamp and thread fields.
std::string rest(LogArea* area, LogLevelT level, const char* file, int line, const char* function) {
    // The capture comes before the write, and the guard's scope closes before the read. No level
    // is asked about here, so lines of levels that are switched off are written too.
    LogCapture capture;
    {
        Loggable::Guard guard;
        *getLogger(area, level, file, line, function) << "message" << std::endl;
    }
    const auto lines = capture.lines();
    // Problems come back as text, so the caller's EXPECT_EQ fails and shows them next to the
    // expected line.
    if (lines.size() != 1) return "expected one line, got:\n" + capture.text();
    const auto parsed = parseLine(lines[0]);
    if (!parsed) return "malformed: " + lines[0];
    return parsed->rest;
}

class LogLineTest : public LogTest {};

TEST_F(LogLineTest, PrefixFormsByWhatIsGiven) {
    LogArea* net = Loggable::Area("Net");
    struct Case {
        LogArea* area;
        const char* file;
        int line;
        const char* function;
        const char* expected;
    };
    // The line number appears only with a file, as "(file:line)". The file is cut after its last
    // slash or backslash, so "C:\\src\\net/conn.src" gives "conn.src" and "include/" leaves
    // nothing before the colon. A null area still keeps its field, but empty; without function and
    // file the whole place field is dropped.
    const Case cases[] = {
        {net, "connection.src", 88, "Connection::open",
         "INFO | Net | Connection::open (connection.src:88) | message"},
        {net, nullptr, 88, "Connection::open", "INFO | Net | Connection::open | message"},
        {net, "connection.src", 88, nullptr, "INFO | Net | (connection.src:88) | message"},
        {net, nullptr, 88, nullptr, "INFO | Net | message"},
        {nullptr, nullptr, 0, nullptr, "INFO |  | message"},
        {nullptr, "a.src", 1, "f", "INFO |  | f (a.src:1) | message"},
        {net, "C:\\src\\net/conn.src", 5, nullptr, "INFO | Net | (conn.src:5) | message"},
        {net, "src\\net\\conn.src", 5, nullptr, "INFO | Net | (conn.src:5) | message"},
        {net, "include/", 7, nullptr, "INFO | Net | (:7) | message"},
        {net, "", 7, nullptr, "INFO | Net | (:7) | message"},
        {net, "connection.src", -88, nullptr, "INFO | Net | (connection.src:-88) | message"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rest(c.area, LOG_INFO, c.file, c.line, c.function), c.expected);
    }
}

TEST_F(LogLineTest, LevelLabels) {
    // The values from -1 to 6 have labels of their own; those tried on either side, -2 and from 7
    // up, share OTHER.
    const std::pair<int, const char*> labels[] = {
        {-1, "DSBLD"}, {0, "ERROR"}, {1, "WARN"},  {2, "INFO"},  {3, "DEBUG"},   {4, "FUNC"},
        {5, "TODO"},   {6, "TRACE"}, {7, "OTHER"}, {9, "OTHER"}, {100, "OTHER"}, {-2, "OTHER"},
    };
    for (const auto& [level, label] : labels) {
        EXPECT_EQ(rest(nullptr, static_cast<LogLevelT>(level), nullptr, 0, nullptr),
                  std::string(label) + " |  | message")
            << level;
    }
}

TEST_F(LogLineTest, LambdaCallOperatorsAreWrittenShort) {
    // The part is shortened only when hexadecimal digits, or none, follow "<lambda_" and a
    // complete pair of parentheses follows "operator"; blanks around the parentheses do not
    // matter. So "<lambda_xyz>" and an unclosed "operator (" stay as they are, while text after
    // the call operator, such as " const", is kept. An empty name, unlike a null one, still gets
    // its field.
    const std::pair<const char*, const char*> names[] = {
        {"Widget::run::<lambda_1a2b>::operator ()", "Widget::run::<lambda>"},
        {"Widget::run::<lambda_1a2B>::operator()", "Widget::run::<lambda>"},
        {"<lambda_>::operator()", "<lambda>"},
        {"a::<lambda_ff>::operator \t( \n)", "a::<lambda>"},
        {"f::<lambda_1>::operator ()::<lambda_2>::operator ()", "f::<lambda>::<lambda>"},
        {"f::<lambda_1>::operator () const", "f::<lambda> const"},
        {"f::<lambda_1>::operator", "f::<lambda_1>::operator"},
        {"f::<lambda_1>::operator (", "f::<lambda_1>::operator ("},
        {"f::<lambda_xyz>::operator ()", "f::<lambda_xyz>::operator ()"},
        {"f::<lambda 1>::operator ()", "f::<lambda 1>::operator ()"},
        {"main()::<lambda()>", "main()::<lambda()>"},
        {"Connection::open", "Connection::open"},
        {"", ""},
    };
    for (const auto& [function, written] : names) {
        EXPECT_EQ(rest(nullptr, LOG_INFO, nullptr, 0, function),
                  std::string("INFO |  | ") + written + " | message")
            << function;
    }
}

TEST_F(LogLineTest, ThreadFieldIsTheKernelThreadId) {
    // Returns the logged number and the system's number, both taken on the thread that runs the
    // lambda, so the same check serves two threads.
    const auto here = [] {
        LogCapture capture;
        logtest::writeLine(nullptr, LOG_ERROR, nullptr, 0, nullptr, "tid");
        const auto lines = capture.lines();
        EXPECT_EQ(lines.size(), 1u);
        const auto parsed = lines.empty() ? std::nullopt : parseLine(lines[0]);
        EXPECT_TRUE(parsed);
        return std::make_pair(parsed ? parsed->thread : 0, systemThreadId());
    };
    const auto [mainLogged, mainId] = here();
    EXPECT_EQ(mainLogged, mainId);
    // The async policy forces a new thread; the default one could run the lambda on this thread,
    // and the numbers would then be equal.
    auto other = std::async(std::launch::async, here);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [otherLogged, otherId] = other.get();
    EXPECT_EQ(otherLogged, otherId);
    EXPECT_NE(otherLogged, mainLogged);
}

TEST_F(LogLineTest, ThreadFieldInTheChildOfAForkIsTheChilds) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no fork";
#else
    LogCapture capture;
    // The parent's number is known to the library before the fork.
    logtest::writeLine(nullptr, LOG_ERROR, nullptr, 0, nullptr, "parent");
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child leaves by _exit, so it neither goes on with the remaining tests nor runs exit
        // handlers and static destructors copied from the parent.
        logtest::writeLine(nullptr, LOG_ERROR, nullptr, 0, nullptr, "child");
        ::_exit(0);
    }
    int status = 0;
    bool finished = false;
    // With WNOHANG waitpid returns 0 while the child runs, so 3000 rounds of 10 ms give it about
    // 30 s before it is killed.
    for (int waited = 0; waited < 3000 && !finished; ++waited) {
        finished = ::waitpid(child, &status, WNOHANG) == child;
        if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!finished) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    const auto parent = parseLine(lines[0]);
    const auto forked = parseLine(lines[1]);
    ASSERT_TRUE(parent && forked) << capture.text();
    EXPECT_EQ(parent->thread, systemThreadId());
    // The only thread of the child is its main thread, numbered as the process.
    EXPECT_EQ(forked->thread, static_cast<std::uint64_t>(child));
#endif
}

// A caller may leave formatting on the stream after its line; the next prefix writes its
// integers with it, as any insertion would.
TEST_F(LogLineTest, PrefixIntegersFollowTheFormattingLeftOnTheStream) {
    // The grouping string holds the number 3 as a character, not the digit: groups of three, so
    // 12345 is written 12,345.
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    struct Case {
        const char* name;
        void (*leave)(std::ostream&);
        int line;
        const char* written;
    };
    const Case cases[] = {
        {"hex", [](std::ostream& out) { out << std::hex; }, 255, "(f.src:ff)"},
        {"plus", [](std::ostream& out) { out << std::showpos; }, 7, "(f.src:+7)"},
        {"grouping",
         [](std::ostream& out) { out.imbue(std::locale(std::locale::classic(), new Grouping)); },
         12345, "(f.src:12,345)"},
    };
    const auto thread = systemThreadId();
    for (const Case& c : cases) {
        LogCapture capture;
        {
            Loggable::Guard guard;
            std::ostream& out = *getLogger(nullptr, LOG_INFO, nullptr, 0, nullptr);
            // The stream outlives this test, so its flags and locale are saved here and restored
            // before the guard is released.
            const auto flags = out.flags();
            const std::locale locale = out.getloc();
            out << "before" << std::endl;
            c.leave(out);
            *getLogger(nullptr, LOG_INFO, "f.src", c.line, nullptr) << "after" << std::endl;
            out.flags(flags);
            out.imbue(locale);
        }
        // The same formatting is applied to the expected thread number: under std::hex a thread
        // 255 must read "Tff". parseLine cannot be used for these lines, as it accepts decimal
        // digits only.
        std::ostringstream threadField;
        c.leave(threadField);
        threadField << thread;
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_NE(
            lines[1].find(" | T" + threadField.str() + " | INFO |  | " + c.written + " | after"),
            std::string::npos)
            << c.name << ": " << lines[1];
    }

    // A width pads the stamp alone.
    LogCapture capture;
    {
        // A width lasts for one insertion, which here is the first one of the next prefix.
        Loggable::Guard guard;
        *getLogger(nullptr, LOG_INFO, nullptr, 0, nullptr) << "before" << std::endl
                                                           << std::setw(30);
        *getLogger(nullptr, LOG_INFO, nullptr, 0, nullptr) << "after" << std::endl;
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The stamp has 26 characters, so a width of 30 puts four blanks before it; the rest of the
    // line must parse as usual.
    EXPECT_EQ(lines[1].substr(0, 4), "    ") << lines[1];
    EXPECT_EQ(parseLine(lines[1].substr(4)).value_or(logtest::LogLine{}).rest, "INFO |  | after");
}

// Microseconds since 1970 of a stamp read back as local time.
long long stampMicroseconds(const std::string& stamp) {
    std::tm local{};
    std::istringstream stream(stamp);
    // Reading stops at the seconds; the point and the six digits after it are taken separately, so
    // ".000250" adds 250.
    stream >> std::get_time(&local, "%Y-%m-%d %H:%M:%S");
    char dot = 0;
    long long micros = -1;
    stream >> dot >> micros;
    // A negative value lets mktime work out whether daylight saving time applied; the zero left by
    // the initialiser would claim that it did not.
    local.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&local)) * 1000000 + micros;
}

long long nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(LogLineTest, StampIsTheLocalTimeOfTheLine) {
    LogCapture capture;
    // Both clock readings are cut to whole microseconds like the stamp, so the comparisons allow
    // equality.
    const long long before = nowMicroseconds();
    logtest::writeLine(nullptr, LOG_ERROR, nullptr, 0, nullptr, "now");
    const long long after = nowMicroseconds();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto parsed = parseLine(lines[0]);
    ASSERT_TRUE(parsed) << lines[0];
    const long long stamp = stampMicroseconds(parsed->stamp);
    EXPECT_LE(before, stamp) << parsed->stamp;
    EXPECT_LE(stamp, after) << parsed->stamp;
}

TEST_F(LogLineTest, OutputWritesBooleansAsWordsAndFloatsWithSixDecimals) {
    LogCapture capture;
    {
        Loggable::Guard guard;
        *getLogger(nullptr, LOG_ERROR, nullptr, 0, nullptr)
            << true << ' ' << 0.5 << ' ' << 2.0 << std::endl;
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parseLine(lines[0]).value_or(logtest::LogLine{}).rest,
              "ERROR |  | true 0.500000 2.000000");
}

// A null text drops the opening and closing parts too. The text of 300 characters shows that long
// ones are not cut.
TEST(Label, IsEmptyWithoutText) {
    EXPECT_EQ(Loggable::Label("[", nullptr, "] "), "");
    EXPECT_EQ(Loggable::Label("[", "cam", "] "), "[cam] ");
    EXPECT_EQ(Loggable::Label("", "cam", ""), "cam");
    const std::string longText(300, 'x');
    EXPECT_EQ(Loggable::Label("<", longText.c_str(), ">"), "<" + longText + ">");
}

}  // namespace
