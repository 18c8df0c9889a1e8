// Times calc.sum(1, 2) calls sent as JSON lines to a program's standard input, answered on its
// standard output:
//   lumo_serve_bench_stdio_driver [--min-time=S] [--repetitions=N] [--in-flight=N] -- CMD...
// One at a time (--in-flight=1) or in batches awaited whole. Prints a line per repetition:
// "ITEMS WALL_NS CPU_NS", CPU_NS the program's processor time from /proc.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Starts a program with its standard input and output on two pipes, then has a runner write calls
// and read their answers over those pipes. Trial runs, growing tenfold, settle how many calls one
// repetition needs; the timed repetitions follow on the same process and the same id sequence. A
// failure throws up to main, which kills the program and returns 1. The hello line has to be taken
// off the pipe before the first run.
extern char** environ;

namespace {

// Both descriptors are the driver's ends, named from the program's side: `in` is written to, `out`
// is read from.
struct Child {
    pid_t pid = 0;
    int in = -1;
    int out = -1;
};

// Takes `argv` by value because it appends the null that ends the list for posix_spawnp.
Child start(std::vector<char*> argv) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // Were the program to keep the write end of its own input, closing `in` in main would never
    // show it an end of file.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    argv.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error(std::string("cannot start ") + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The program holds its own copies by now. With fromChild[1] still open here, read would not
    // report the end of output after the program exits.
    close(toChild[0]);
    close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
    return child;
}

// Sums user and system time since the process started, so callers subtract two readings.
long long cpuNanoseconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which may hold spaces, start after its last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Counting starts at 3 because the process id and the name are fields 1 and 2.
    for (int at = 3; fields >> field; ++at) {
        if (at == 14) utime = std::stoll(field);
        if (at == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    // With 100 ticks a second one tick is 10,000,000 ns, so 7 user and 3 system ticks give
    // 100,000,000; shorter differences read as zero.
    return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// A pipe may accept part of the text, so the rest is offered again from `done`.
void writeAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const auto wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) throw std::runtime_error("the program stopped reading");
        done += static_cast<std::size_t>(wrote);
    }
}

// Reads whole lines, one buffer fill at a time.
class Lines {
public:
    explicit Lines(int input) : fd(input) {}

    // Returns a line without its newline. One fill can hold many lines, so `start` moves past
    // those returned, and the text is shifted only when no whole line is left: after "ab" is taken
    // from "ab\ncd", the next call keeps "cd" and reads on.
    std::string next() {
        for (;;) {
            const auto end = buffer.find('\n', start);
            if (end != std::string::npos) {
                std::string line = buffer.substr(start, end - start);
                start = end + 1;
                return line;
            }
            buffer.erase(0, start);
            start = 0;
            // A program that stops answering fails the run instead of hanging it.
            pollfd ready{fd, POLLIN, 0};
            // The wait starts anew at each fill, so it limits silence, not the time a whole line
            // takes.
            if (poll(&ready, 1, 60000) == 0) {
                throw std::runtime_error("the program answered nothing for 60 s");
            }
            char chunk[65536];
            const auto got = read(fd, chunk, sizeof chunk);
            if (got <= 0) throw std::runtime_error("the program closed its output");
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int fd;
    std::string buffer;
    std::size_t start = 0;
};

std::string call(unsigned long long id) {
    return R"({"type":"call","id":)" + std::to_string(id) +
           R"(,"moduleName":"calc","funcName":"sum","args":[1,2]})" + "\n";
}

// Matches the start of the number, so both 3 and 3.0 pass; the id is not compared.
void expectSum(const std::string& line) {
    if (line.find(R"("result":3)") == std::string::npos) {
        throw std::runtime_error("unexpected answer: " + line);
    }
}

// `nextId` runs on across runs, so no id is repeated to the same program.
struct Runner {
    Child child;
    Lines lines;
    std::size_t inFlight;
    unsigned long long nextId = 1;

    // Returns the wall time of `count` calls.
    long long run(std::size_t count) {
        const auto started = std::chrono::steady_clock::now();
        if (inFlight <= 1) {
            for (std::size_t i = 0; i < count; ++i) {
                writeAll(child.in, call(nextId++));
                expectSum(lines.next());
            }
        } else {
            // Sends whole batches, so `count` must be a multiple of `inFlight` for the time to
            // match the calls reported.
            for (std::size_t done = 0; done < count; done += inFlight) {
                std::string batch;
                for (std::size_t i = 0; i < inFlight; ++i) batch += call(nextId++);
                // Written beside the reading, so that neither pipe fills with both sides waiting.
                std::thread writer([&] { writeAll(child.in, batch); });
                for (std::size_t i = 0; i < inFlight; ++i) expectSum(lines.next());
                writer.join();
            }
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - started)
            .count();
    }
};

}  // namespace

int main(int argc, char** argv) {
    double minTime = 0.2;
    int repetitions = 5;
    std::size_t inFlight = 1;
    std::vector<char*> command;
    for (int at = 1; at < argc; ++at) {
        const std::string argument = argv[at];
        if (argument == "--") {
            command.assign(argv + at + 1, argv + argc);
            break;
        }
        const auto value = argument.substr(argument.find('=') + 1);
        if (argument.rfind("--min-time=", 0) == 0) minTime = std::atof(value.c_str());
        if (argument.rfind("--repetitions=", 0) == 0) repetitions = std::atoi(value.c_str());
        if (argument.rfind("--in-flight=", 0) == 0) inFlight = std::stoul(value);
    }
    if (command.empty() || minTime <= 0 || repetitions < 1 || inFlight < 1) {
        std::fprintf(stderr,
                     "usage: lumo_serve_bench_stdio_driver [--min-time=S] "
                     "[--repetitions=N] [--in-flight=N] -- CMD...\n");
        return 2;
    }
    // Makes a write to a closed pipe return an error, which writeAll throws, rather than end the
    // driver.
    signal(SIGPIPE, SIG_IGN);
    // Declared outside the try so that the handler can reach it; 0 means nothing was started, and
    // kill with 0 would signal the driver's own process group.
    pid_t started = 0;
    try {
        const Child child = start(command);
        started = child.pid;
        Runner runner{child, Lines(child.out), inFlight};
        runner.lines.next();  // the hello
        // Items per repetition so that one takes about minTime.
        std::size_t count = inFlight;
        for (;;) {
            const auto elapsed = runner.run(count);
            // Accepts a trial of at least a tenth of minTime. At 0.2 s that is 20 ms: if 4800
            // calls in batches of 48 take 30 ms, 32000 would fill 0.2 s, cut to 666 batches, or
            // 31968.
            if (elapsed >= minTime * 1e8 || count >= 100000000) {
                count = std::max(
                    inFlight, static_cast<std::size_t>(count * minTime * 1e9 / elapsed / inFlight) *
                                  inFlight);
                break;
            }
            count *= 10;
        }
        for (int round = 0; round < repetitions; ++round) {
            const auto cpuBefore = cpuNanoseconds(child.pid);
            const auto wall = runner.run(count);
            const auto cpu = cpuNanoseconds(child.pid) - cpuBefore;
            std::printf("%zu %lld %lld\n", count, wall, cpu);
            std::fflush(stdout);
        }
        // Signals end of input, on which the program is expected to exit, before waiting for it.
        close(child.in);
        int status = 0;
        waitpid(child.pid, &status, 0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lumo_serve_bench_stdio_driver: %s\n", error.what());
        if (started > 0) kill(started, SIGKILL);
        return 1;
    }
    return 0;
}
