// The built-in and installed executors, and work turned into subscriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "async_support.hpp"

using lumo::executor;
using namespace async_test;

namespace {

// Runs work at once on the calling thread and counts it beforehand, so work that throws is counted
// too. The counter is a plain int: use it from one thread at a time.
class Recording : public executor {
public:
    void run(std::function<void()> work) override {
        ++runs;
        work();
    }
    int runs = 0;
};

// Puts both built-in executors back when a test ends, also when a failed ASSERT leaves it early,
// so an installed executor does not leak into the next test.
class Executors : public ::testing::Test {
protected:
    ~Executors() override { executor::init(nullptr, nullptr); }
};

}  // namespace

TEST_F(Executors, BuiltInsAreOneInstanceEach) {
    auto synchronous = executor::synchronous();
    auto asynchronous = executor::asynchronous();
    // Checked before the comparison, which a single null pointer would also satisfy.
    ASSERT_TRUE(synchronous && asynchronous);
    EXPECT_NE(synchronous, asynchronous);
    EXPECT_EQ(executor::synchronous(), synchronous);
    EXPECT_EQ(executor::asynchronous(), asynchronous);
}

TEST_F(Executors, InitInstallsBothRolesAndEmptyPointersFallBack) {
    // Fetched before anything is installed, to have something to compare with once init has been
    // given empty pointers.
    auto builtInSynchronous = executor::synchronous();
    auto builtInAsynchronous = executor::asynchronous();
    auto a = std::make_shared<Recording>();
    auto s = std::make_shared<Recording>();
    // The asynchronous executor is the first argument and the synchronous one the second; two
    // distinct objects would reveal a swap.
    executor::init(a, s);
    EXPECT_EQ(executor::asynchronous(), a);
    EXPECT_EQ(executor::synchronous(), s);
    executor::init(nullptr, nullptr);
    EXPECT_EQ(executor::asynchronous(), builtInAsynchronous);
    EXPECT_EQ(executor::synchronous(), builtInSynchronous);
}

TEST_F(Executors, SynchronousWorkRunsAndResolvesInsideStart) {
    bool ran = false, resolved = false;
    auto sub = executor::synchronous()->subscription([&] { ran = true; });
    sub.then([&] { resolved = true; });
    // Making the subscription and adding a callback must not run the work yet.
    EXPECT_FALSE(ran);
    sub.start();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(resolved);
}

TEST_F(Executors, AsynchronousStartReturnsBeforeWorkHasRun) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ran{false};
    std::thread::id workThread;
    auto sub = executor::asynchronous()->subscription([&] {
        // Holds the work back until the test releases it. An executor that ran it inside start
        // would block right here, as the release comes after start.
        released.wait();
        workThread = std::this_thread::get_id();
        ran = true;
    });
    std::promise<void> resolved;
    sub.then([&] { resolved.set_value(); });
    sub.start();
    EXPECT_FALSE(ran.load());
    release.set_value();
    auto done = resolved.get_future();
    ASSERT_TRUE(readyInTime(done));
    // The work writes its results before the subscription resolves, so once the future is ready
    // the plain workThread can be read as well.
    EXPECT_TRUE(ran.load());
    EXPECT_NE(workThread, std::this_thread::get_id());
}

TEST_F(Executors, WorkThatThrowsRejectsWithThatObject) {
    // Takes pointers to the two static getters, so the same checks run once inline and once on
    // another thread.
    for (auto chosen : {&executor::synchronous, &executor::asynchronous}) {
        auto sub = chosen()->subscription([] { throw std::runtime_error("work failed"); });
        std::promise<std::string> seen;
        sub.error([&](std::exception& reason) {
            // typeid on a reference gives the dynamic type, so an exception that was copied into a
            // base class or wrapped on the way would show by its name.
            seen.set_value(std::string(typeid(reason).name()) + ":" + reason.what());
        });
        sub.start();
        auto outcome = seen.get_future();
        ASSERT_TRUE(readyInTime(outcome));
        EXPECT_EQ(outcome.get(), std::string(typeid(std::runtime_error).name()) + ":work failed");
    }
}

TEST_F(Executors, ExecutorNotOwnedBySharedPointerCannotMakeSubscriptions) {
    // A local object has no shared_ptr owning it, so asking it for a shared pointer to itself
    // fails with bad_weak_ptr.
    Recording loose;
    EXPECT_THROW(loose.subscription([] {}), std::bad_weak_ptr);
}

TEST_F(Executors, InstalledExecutorRunsTheWork) {
    auto installed = std::make_shared<Recording>();
    executor::init(installed, installed);
    int ran = 0;
    // get blocks until the work is over, and Recording runs it inline, so both counters can be
    // read straight away.
    executor::asynchronous()->subscription([&] { ++ran; }).get();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(installed->runs, 1);
}

// A handle on an installed executor keeps it alive once init has replaced it; one on a built-in
// executor owns nothing, which lives until unload anyway, and still makes subscriptions.
TEST_F(Executors, HandlesOutliveInitAsTheirExecutorsDo) {
    auto installed = std::make_shared<Recording>();
    // Watches the executor without keeping it alive, so the test can tell when its last owner lets
    // go.
    const std::weak_ptr<Recording> watched = installed;
    executor::init(installed, installed);
    auto handle = executor::asynchronous();
    executor::init(nullptr, nullptr);
    // With init having dropped its own reference, the handle is now the one owner left; work can
    // still be run through it.
    installed.reset();
    ASSERT_FALSE(watched.expired());
    int ran = 0;
    handle->run([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    handle.reset();
    EXPECT_TRUE(watched.expired());

    auto builtIn = executor::synchronous();
    // A pointer that is not null but has a use count of zero carries no ownership, so dropping it
    // deletes nothing.
    EXPECT_EQ(builtIn.use_count(), 0);
    EXPECT_EQ(builtIn, executor::synchronous());
    builtIn->subscription([&] { ++ran; }).start();
    EXPECT_EQ(ran, 2);
}

// Fetching per call while init swaps the executors: every handle is on the built-in executor or
// on the one installed, and runs the work it is given.
TEST_F(Executors, FetchingWhileInitSwapsGivesEitherExecutor) {
    // Runs from several threads at once, so it counts nothing of its own.
    class Inline : public executor {
    public:
        void run(std::function<void()> work) override { work(); }
    };
    const auto builtIn = executor::synchronous();
    const std::shared_ptr<executor> installed = std::make_shared<Inline>();
    constexpr int fetchers = 4;
    constexpr int fetches = 20000;
    std::atomic<int> ran{0};
    std::atomic<int> strangers{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < fetchers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < fetches; ++i) {
                const auto handle = executor::synchronous();
                // Counted rather than asserted here, so the loop goes on and the total is checked
                // after the threads have ended.
                if (handle != builtIn && handle != installed) ++strangers;
                // The local handle keeps its executor alive during the call, even if init replaces
                // it in between. Both candidates run the work inline, so the reference to ran is
                // used before the loop moves on.
                handle->run([&] { ++ran; });
            }
        });
    }
    std::thread swapper([&] {
        for (int i = 0; !done.load(); ++i) {
            // Even turns install the test's executor and odd ones fall back to the built-in; the
            // asynchronous role stays built-in throughout.
            executor::init(nullptr, i % 2 == 0 ? installed : nullptr);
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads) thread.join();
    // Set after the fetchers have been joined, so swapping lasts as long as they fetch, and before
    // joining the swapper, which loops until it sees the flag. The expected total is 4 * 20000 =
    // 80000 runs.
    done = true;
    swapper.join();
    EXPECT_EQ(strangers.load(), 0);
    EXPECT_EQ(ran.load(), fetchers * fetches);
}

// Each level waits for the level below it, on the pool.
TEST_F(Executors, PoolWorkMayWaitForOtherPoolWork) {
    // A std::function, so that the lambda can call itself through the reference; it has to outlive
    // the nested calls, which the blocking get sees to.
    std::function<void(int)> nest = [&nest](int depth) {
        if (depth == 0) return;
        executor::asynchronous()->subscription([&nest, depth] { nest(depth - 1); }).get();
    };
    // Depth 16 makes 16 tasks: when the innermost runs, the other 15 are blocked in get. A pool
    // with a fixed, smaller number of threads would hang here.
    EXPECT_NO_THROW(withinBound([&] { nest(16); }));
}

// Tasks start at once, so tasks that wait for one another all finish.
TEST_F(Executors, AsynchronousTasksRunAtTheSameTime) {
    constexpr int count = 8;
    std::atomic<int> arrived{0};
    std::vector<lumo::subscription<void>> subs;
    std::vector<std::future<void>> done;
    // Created at full size because the callbacks refer to it by index, and declared outside the
    // loop so that it is there when they run.
    std::vector<std::promise<void>> finished(count);
    for (int i = 0; i < count; ++i) {
        auto sub = executor::asynchronous()->subscription([&] {
            ++arrived;
            // The time limit keeps an executor that cannot run all eight together from hanging the
            // test; the task throws instead.
            const auto deadline = std::chrono::steady_clock::now() + bound;
            while (arrived.load() < count && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            // The loop can end by arrival or by deadline, so the count is read again to tell
            // which.
            if (arrived.load() < count) throw std::runtime_error("not all tasks ran at once");
        });
        sub.then([&finished, i] { finished[i].set_value(); })
            .error([&finished, i](std::exception& reason) {
                // Rebuilt from the text, because copying the reason through its base reference
                // would cut it down to a std::exception and could lose the message.
                finished[i].set_exception(
                    std::make_exception_ptr(std::runtime_error(reason.what())));
            });
        done.push_back(finished[i].get_future());
        subs.push_back(sub);
    }
    for (auto& sub : subs) sub.start();
    for (auto& future : done) {
        ASSERT_TRUE(readyInTime(future));
        // get rethrows what the error callback stored, so a task that gave up waiting fails the
        // test here.
        EXPECT_NO_THROW(future.get());
    }
}
