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

class Recording : public executor {
public:
    void run(std::function<void()> work) override {
        ++runs;
        work();
    }
    int runs = 0;
};

class Executors : public ::testing::Test {
protected:
    ~Executors() override { executor::init(nullptr, nullptr); }
};

}  // namespace

TEST_F(Executors, BuiltInsAreOneInstanceEach) {
    auto synchronous = executor::synchronous();
    auto asynchronous = executor::asynchronous();
    ASSERT_TRUE(synchronous && asynchronous);
    EXPECT_NE(synchronous, asynchronous);
    EXPECT_EQ(executor::synchronous(), synchronous);
    EXPECT_EQ(executor::asynchronous(), asynchronous);
}

TEST_F(Executors, InitInstallsBothRolesAndEmptyPointersFallBack) {
    auto builtInSynchronous = executor::synchronous();
    auto builtInAsynchronous = executor::asynchronous();
    auto a = std::make_shared<Recording>();
    auto s = std::make_shared<Recording>();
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
    EXPECT_TRUE(ran.load());
    EXPECT_NE(workThread, std::this_thread::get_id());
}

TEST_F(Executors, WorkThatThrowsRejectsWithThatObject) {
    for (auto chosen : {&executor::synchronous, &executor::asynchronous}) {
        auto sub = chosen()->subscription([] { throw std::runtime_error("work failed"); });
        std::promise<std::string> seen;
        sub.error([&](std::exception& reason) {
            seen.set_value(std::string(typeid(reason).name()) + ":" + reason.what());
        });
        sub.start();
        auto outcome = seen.get_future();
        ASSERT_TRUE(readyInTime(outcome));
        EXPECT_EQ(outcome.get(), std::string(typeid(std::runtime_error).name()) + ":work failed");
    }
}

TEST_F(Executors, ExecutorNotOwnedBySharedPointerCannotMakeSubscriptions) {
    Recording loose;
    EXPECT_THROW(loose.subscription([] {}), std::bad_weak_ptr);
}

TEST_F(Executors, InstalledExecutorRunsTheWork) {
    auto installed = std::make_shared<Recording>();
    executor::init(installed, installed);
    int ran = 0;
    executor::asynchronous()->subscription([&] { ++ran; }).get();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(installed->runs, 1);
}

// Each level waits for the level below it, on the pool.
TEST_F(Executors, PoolWorkMayWaitForOtherPoolWork) {
    std::function<void(int)> nest = [&nest](int depth) {
        if (depth == 0) return;
        executor::asynchronous()->subscription([&nest, depth] { nest(depth - 1); }).get();
    };
    EXPECT_NO_THROW(withinBound([&] { nest(16); }));
}

// Tasks start at once, so tasks that wait for one another all finish.
TEST_F(Executors, AsynchronousTasksRunAtTheSameTime) {
    constexpr int count = 8;
    std::atomic<int> arrived{0};
    std::vector<lumo::subscription<void>> subs;
    std::vector<std::future<void>> done;
    std::vector<std::promise<void>> finished(count);
    for (int i = 0; i < count; ++i) {
        auto sub = executor::asynchronous()->subscription([&] {
            ++arrived;
            const auto deadline = std::chrono::steady_clock::now() + bound;
            while (arrived.load() < count && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            if (arrived.load() < count) throw std::runtime_error("not all tasks ran at once");
        });
        sub.then([&finished, i] { finished[i].set_value(); })
            .error([&finished, i](std::exception& reason) {
                finished[i].set_exception(
                    std::make_exception_ptr(std::runtime_error(reason.what())));
            });
        done.push_back(finished[i].get_future());
        subs.push_back(sub);
    }
    for (auto& sub : subs) sub.start();
    for (auto& future : done) {
        ASSERT_TRUE(readyInTime(future));
        EXPECT_NO_THROW(future.get());
    }
}
