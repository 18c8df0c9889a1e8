// lumo-serve --stdio driven from a child process: JSON lines in and out, a line that cannot be
// read answered without harm, callbacks through the pipe, and the end of the input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Runs the lumo-serve program as a child process and checks what it writes and how it exits. A
// Serve object starts the child with pipes on its three standard streams; a test then writes
// messages as lines, reads the answers one line at a time, closes the input and collects the exit
// status. The calls go to the "serve" module, which the child loads from the library at
// LUMO_SERVE_MODULE. A child that comes up writes a hello line first, so it has to be read before
// any answer.
extern char** environ;

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// lumo-serve with its standard streams on pipes; every wait is bounded.
class Serve {
public:
    // File actions run in the child in the order they were added, so the pipe ends reach
    // descriptors 0, 1 and 2 before the originals are closed.
    explicit Serve(std::vector<std::string> arguments) {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The child must not keep its own copy of in[1]: with a writer still open it would never
        // read the end of its input after closeInput().
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        // The program's path becomes argv[0]. It is inserted before the pointers are taken,
        // because an insertion moves the strings that argv points into.
        arguments.insert(arguments.begin(), LUMO_SERVE);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, LUMO_SERVE, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept out[1] or err[1], reads would not
        // report the end of the stream once the child is gone.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input = in[1];
        output = out[0];
        errors = err[0];
        // With the signal ignored, writing to a child that has already exited returns an error to
        // sendLine instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
    }
    ~Serve() {
        // Only a child not yet collected is killed; after a successful waitpid the system may give
        // the same pid to another process.
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        closeInput();
        close(output);
        close(errors);
    }

    void sendLine(const std::string& line) {
        std::string text = line + "\n";
        // A pipe may take only part of a long text at once, so the loop goes on from where the
        // last write stopped. On an error it gives up silently, and the test notices by the answer
        // that does not come.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(input, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const json& message) { sendLine(message.dump()); }
    void closeInput() {
        if (input >= 0) close(input);
        // The -1 marks the input as closed, so the destructor can call this again after a test
        // did, without closing an unrelated descriptor that got the same number.
        input = -1;
    }

    // The next line of standard output, or "" once the bound passed or the output ended.
    std::string line(std::chrono::milliseconds bound = 10s) {
        // One deadline covers the whole line, so output that trickles in does not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // The buffer is searched before the pipe is polled, since one read can bring several
            // lines: after "a\nb\n" the first call returns "a" and the next returns "b" without
            // reading.
            const auto end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string text = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd ready{output, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[65536];
            const ssize_t n = read(output, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    json message(std::chrono::milliseconds bound = 10s) {
        const std::string text = line(bound);
        // An empty line from the child would also count as a failure here; the test goes on with a
        // null value.
        if (text.empty()) {
            ADD_FAILURE() << "no line within the bound";
            return json();
        }
        return json::parse(text);
    }
    // The exit status, or -1 when the child did not end within the bound.
    int exitStatus(std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137
                // and is not mistaken for a normal exit.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    std::string errorText() {
        std::string text;
        char chunk[4096];
        pollfd ready{errors, POLLIN, 0};
        // Reading stops at the end of the stream or after 100 ms of silence. Called after the
        // child has exited, it collects all that was written.
        while (poll(&ready, 1, 100) > 0) {
            const ssize_t n = read(errors, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    pid_t pid = -1;

private:
    int input = -1;
    int output = -1;
    int errors = -1;
    bool exited = false;
    std::string buffer;
};

// Braces given for args become a JSON array, so {1, 2} arrives as [1,2]; braces holding nothing
// but pairs that start with a string would become an object instead.
json call(int id, const std::string& function, json args) {
    return {{"type", "call"},
            {"id", id},
            {"moduleName", "serve"},
            {"funcName", function},
            {"args", std::move(args)}};
}

}  // namespace

TEST(ServeStdio, AnswersEachLineAndKeepsStdoutForTheProtocol) {
    // The limit of 300 bytes leaves room for the ordinary calls below, while the argument of 400
    // characters exceeds it.
    Serve serve({"--stdio", "--max-message-bytes", "300", LUMO_SERVE_MODULE});
    json hello = serve.message();
    ASSERT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["limits"]["maxMessageBytes"], 300);

    struct Case {
        const char* name;
        std::string line;
        json expected;  // the whole answer, its "context"-free part
    };
    // The lines share one connection, so the last case shows that the refusals before it did no
    // harm. The unknown-module line also ends in a carriage return, which LineReader strips.
    const std::vector<Case> cases = {
        {"sync",
         call(1, "sum", {1, 2}).dump(),
         {{"type", "result"}, {"id", 1}, {"envelope", {{"success", true}, {"result", 3.0}}}}},
        {"later",
         call(2, "later", {"x"}).dump(),
         {{"type", "result"}, {"id", 2}, {"envelope", {{"success", true}, {"result", "x"}}}}},
        {"prints elsewhere",
         call(3, "chatty", json::array()).dump(),
         {{"type", "result"}, {"id", 3}, {"envelope", {{"success", true}, {"result", "said"}}}}},
        {"malformed", "{\"type\": ", {{"type", "error"}}},
        {"oversized",
         call(4, "sum", {std::string(400, 'x'), 1}).dump(),
         {{"type", "error"}, {"message", "message exceeds the limit of 300 bytes"}}},
        {"unknown module",
         "{\"type\":\"call\",\"id\":5,\"moduleName\":\"none\",\"funcName\":\"f\"}\r",
         {{"type", "result"}, {"id", 5}}},
        {"after all that",
         call(6, "sum", {2, 2}).dump(),
         {{"type", "result"}, {"id", 6}, {"envelope", {{"success", true}, {"result", 4.0}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve.sendLine(c.line);
        const json answer = serve.message();
        // Only the expected keys are compared, so an answer may hold more, such as the message of
        // the malformed case.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(answer[key], value) << answer;
    }
    // A blank line is skipped without an answer; the check for leftover output below would show
    // one.
    serve.sendLine("");
    serve.closeInput();
    EXPECT_EQ(serve.exitStatus(), 0);
    EXPECT_EQ(serve.line(100ms), "");
    const std::string errors = serve.errorText();
    // What chatty prints through printf and std::cout has to turn up here, because reserveStdout
    // points descriptor 1 at standard error.
    EXPECT_NE(errors.find("printed"), std::string::npos) << errors;
    EXPECT_NE(errors.find("streamed"), std::string::npos) << errors;
}

TEST(ServeStdio, ClientFunctionsAnswerThroughThePipe) {
    Serve serve({"--stdio", LUMO_SERVE_MODULE});
    json hello = serve.message();
    // The function reference carries the peer named in the hello as its context; the id 1 is the
    // test's own choice.
    const json fn = {{"$$type", "function"}, {"context", hello["peer"]}, {"id", 1}};
    serve.send(call(1, "callBack", {fn, 20}));
    json invoke = serve.message();
    ASSERT_EQ(invoke["type"], "invoke");
    EXPECT_EQ(invoke["function"], fn);
    EXPECT_EQ(invoke["args"], json({20}));
    // The call to callBack is still open at this point: its result is whatever this return message
    // carries, so 21 comes back in the envelope.
    serve.send({{"type", "return"},
                {"id", invoke["id"]},
                {"envelope", {{"success", true}, {"result", 21}}}});
    EXPECT_EQ(serve.message()["envelope"]["result"], 21);
    json release = serve.message();
    EXPECT_EQ(release["type"], "release");
    EXPECT_EQ(release["function"], fn);
}

TEST(ServeStdio, AThousandPipelinedCallsAndTheEndOfInputWithCallsInFlight) {
    Serve serve({"--stdio", LUMO_SERVE_MODULE});
    serve.message();
    // Refused as it is read, without exhausting the stack.
    serve.sendLine("{\"type\":\"call\",\"id\":0,\"args\":" + std::string(100000, '[') +
                   std::string(100000, ']') + "}");
    EXPECT_EQ(serve.message(),
              json({{"type", "error"}, {"message", "message nested deeper than 1000 levels"}}));
    // This call never resolves, so it is still in flight when the input ends.
    serve.send(call(100000, "forever", json::array()));
    std::string batch;
    for (int id = 0; id < 1000; ++id) batch += call(id, "later", {id}).dump() + "\n";
    // sendLine puts the last newline back. The whole batch is written before the first answer is
    // read.
    batch.pop_back();
    serve.sendLine(batch);
    std::vector<bool> seen(1000, false);
    for (int n = 0; n < 1000; ++n) {
        json answer = serve.message();
        ASSERT_EQ(answer["type"], "result") << answer;
        const int id = answer["id"];
        // Answers may come in any order. A thousand answers with ids in range and none repeated
        // mean that each id was answered once, and an answer to call 100000 would fail here.
        ASSERT_TRUE(id >= 0 && id < 1000 && !seen[id]) << answer;
        EXPECT_EQ(answer["envelope"]["result"], id);
        seen[id] = true;
    }
    serve.closeInput();
    // The pending call must not hold up the exit after the end of the input.
    EXPECT_EQ(serve.exitStatus(), 0);
    // The cancelled call's outcome is dropped with the connection.
    EXPECT_EQ(serve.line(100ms), "");
}

TEST(ServeStdio, BadCommandLinesAndLibrariesStopAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no transport", {LUMO_SERVE_MODULE}, 2, "usage"},
        {"unknown option", {"--stdio", "--fast"}, 2, "unknown option --fast"},
        {"limit without number", {"--stdio", "--max-calls", "many"}, 2, "needs a number"},
        {"missing library",
         {"--stdio", "/nonexistent/module.so"},
         1,
         "cannot load '/nonexistent/module.so'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve serve(c.arguments);
        // The input stays open here, so the child has to stop by itself. Waiting for its exit
        // first also lets errorText read the complete message.
        EXPECT_EQ(serve.exitStatus(), c.status);
        EXPECT_NE(serve.errorText().find(c.error), std::string::npos);
        EXPECT_EQ(serve.line(50ms), "");
    }
}
