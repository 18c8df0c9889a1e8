// Starts this test program again as a child process with its standard streams in files.
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace testsupport {

// The members are set in order of progress: a child that could not be started leaves both flags
// after `started` false, and one killed for lateness has `started` true and the other two false.
struct ChildOutcome {
    bool started = false;
    bool endedInTime = false;
    bool exitedWithZero = false;
    // Platform dependent. On Windows it is the exit code, or -1 if the start failed. Elsewhere it
    // is the raw status from waitpid, so on Linux an exit code of 1 reads as 256, or the error
    // number of posix_spawn if the start failed.
    int status = -1;
};

// A fresh directory under the system's temporary folder.
inline std::filesystem::path makeScratchDirectory(const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (;;) {
        auto candidate =
            std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
        // False means the directory already exists, so another number is drawn; other errors throw
        // and end the loop.
        if (std::filesystem::create_directory(candidate)) return candidate;
    }
}

inline std::string thisProgram() {
#if defined(_WIN32)
    char path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
#else
    // The link yields an absolute path, which still names the program after the child has changed
    // its directory.
    return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// Runs this program with `arguments` in `work`, standard input empty; a child that outlives
// `patience` is killed.
inline ChildOutcome runThisProgram(const std::vector<std::string>& arguments,
                                   const std::string& out, const std::string& err,
                                   const std::string& work, std::chrono::seconds patience) {
    ChildOutcome outcome;
    const std::string self = thisProgram();
#if defined(_WIN32)
    std::string commandLine = "\"" + self + "\"";
    for (const auto& argument : arguments) commandLine += " \"" + argument + "\"";
    // TRUE makes the handles inheritable; without it the child could not use them as its standard
    // streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto openFile = [&](const std::string& path, DWORD access, DWORD disposition) {
        return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE input = openFile("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE output = openFile(out, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE error = openFile(err, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION child{};
    outcome.started = CreateProcessA(self.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                     nullptr, work.c_str(), &startup, &child) != 0;
    // The child holds its own inherited copies, so these are closed whether or not it started.
    for (HANDLE handle : {input, output, error}) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    if (!outcome.started) return outcome;
    const auto waitMs = static_cast<DWORD>(patience.count() * 1000);
    outcome.endedInTime = WaitForSingleObject(child.hProcess, waitMs) == WAIT_OBJECT_0;
    if (!outcome.endedInTime) {
        TerminateProcess(child.hProcess, 1);
        // TerminateProcess returns before the process is gone; waiting makes the exit code final.
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    outcome.status = static_cast<int>(code);
    outcome.exitedWithZero = outcome.endedInTime && code == 0;
#else
    std::vector<std::string> all = {self};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // Holds pointers into the strings of `all`, which must not change until the spawn. The
    // arguments {"a"} give {self, "a", nullptr}.
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order added. The output files are opened before the
    // change of directory, so relative paths in `out` and `err` start from the parent's directory,
    // not from `work`.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    outcome.started = spawned == 0;
    if (!outcome.started) {
        outcome.status = spawned;
        return outcome;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // WNOHANG makes waitpid return 0 while the child runs, so this polls every 5 ms until the
    // child is reaped or the deadline passes.
    while (!outcome.endedInTime && std::chrono::steady_clock::now() < deadline) {
        outcome.endedInTime = ::waitpid(child, &status, WNOHANG) == child;
        if (!outcome.endedInTime) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The second, blocking waitpid reaps the killed child, which would otherwise stay a zombie,
    // and fills `status` with the signal.
    if (!outcome.endedInTime) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    outcome.status = status;
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
    outcome.exitedWithZero = outcome.endedInTime && WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
    return outcome;
}

}  // namespace testsupport
