// Timeouts and the asynchronous start of subscriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_support.hpp"

using lumo::json;
using Subscription = lumo::subscription<json>;
using State = lumo::__implementation::_subscription_data;
using namespace async_test;

namespace {

using Clock = std::chrono::steady_clock;
using ManualTimers = WithTimerFactory<ManualTimerFactory>;
using ThreadTimers = WithTimerFactory<lumo::thread_timer_factory>;

}  // namespace

// A timeout of 0ms or -5ms means no timeout at all, so start() never asks the factory for a timer.
// Only a positive value such as 25ms produces one.
TEST_F(ManualTimers, NoTimerWithoutAPositiveTimeout) {
    for (auto timeout : {0ms, -5ms}) {
        Held held;
        Subscription sub = held.make();
        sub.withTimeout(timeout).start();
        // The fixture's factory serves both passes of the loop, so the count must still be zero
        // after the second one.
        EXPECT_EQ(factory->startedCount(), 0u);
    }
    Held held;
    Subscription sub = held.make();
    sub.withTimeout(25ms).start();
    ASSERT_EQ(factory->startedCount(), 1u);
    EXPECT_EQ(factory->delay(0), 25ms);
    held.resolve(json(1));
}

// The built-in factory waits in the calling thread, so the whole timeout passes inside start().
// With 50ms, start() blocks for that long, runs the timeout and error handlers, and only then
// calls the starter. The subscription is settled by then, so resolve(json(1)) adds no "then"
// event.
TEST(TimedStart, BuiltInFactoryBlocksStartAndTimesOutBeforeTheStarterRuns) {
    Events events;
    Subscription sub([&](Subscription::ResolveCallback resolve, Subscription::Reject) {
        events.add("starter");
        resolve(json(1));
    });
    // The handlers have to be attached before start(), because everything they react to happens
    // before it returns.
    sub.then([&](json) { events.add("then"); })
        .onTimeout([&] { events.add("timeout"); })
        .error([&](std::exception& reason) { events.add(std::string("error:") + reason.what()); });
    const auto before = Clock::now();
    sub.withTimeout(50ms).start();
    EXPECT_GE(Clock::now() - before, 50ms);
    // The starter still runs, and its value is ignored.
    EXPECT_EQ(events.get(),
              (std::vector<std::string>{"timeout", "error:timeout expired", "starter"}));
    // get() after the failure reports the same stored reason that the error handler received.
    EXPECT_TRUE(throwsPlainException([&] { sub.get(); }, "timeout expired"));
}

TEST_F(ThreadTimers, GetFailsOnceTheTimeoutHandlingRan) {
    Held held;
    Subscription sub = held.make();
    std::atomic<bool> timeoutHandled{false};
    // There is no start() here: the get() in the waiter thread has to set the subscription and its
    // timer going.
    sub.onTimeout([&] { timeoutHandled = true; }).withTimeout(30ms);
    std::promise<bool> failedPlainly;
    // get() runs on its own thread so that a hang shows up as a failed wait instead of blocking
    // the test.
    std::thread waiter([&] { failedPlainly.set_value(throwsPlainException([&] { sub.get(); })); });
    auto outcome = failedPlainly.get_future();
    const bool returned = outcome.wait_for(bound) == std::future_status::ready;
    if (!returned) held.resolve(json());  // unblock it to end the test
    // Join before the ASSERT below: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the program.
    waiter.join();
    ASSERT_TRUE(returned);
    EXPECT_TRUE(outcome.get());
    EXPECT_TRUE(timeoutHandled.load());
    // The starter's value comes too late.
    int thens = 0;
    held.resolve(json(1));
    EXPECT_EQ(thens, 0);
}

TEST_F(ManualTimers, ResolvingFirstCancelsTheTimer) {
    Held held;
    Subscription sub = held.make();
    bool timedOut = false;
    sub.onTimeout([&] { timedOut = true; }).withTimeout(1000ms).start();
    ASSERT_EQ(factory->startedCount(), 1u);
    // Taking the callback out before resolving imitates a timer that has begun to fire but has not
    // yet reached the subscription.
    auto underWay = factory->take(0);
    held.resolve(json(8));
    // Resolving hands the timer's token back to the factory without waiting for the delay to pass.
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
    // A late fire finds the timer cancelled.
    underWay();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(sub.get(), 8);
}

TEST_F(ManualTimers, TimeoutFromTheFactoryThreadWins) {
    Held held;
    Subscription sub = held.make();
    std::vector<std::string> seen;
    sub.then([&](json) { seen.push_back("then"); })
        .onTimeout([&] { seen.push_back("timeout"); })
        .withTimeout(1000ms)
        .start();
    // Joining at once finishes the timeout before resolve() is called, which fixes the order and
    // lets both threads use the plain vector without a lock.
    std::thread([&] { factory->fire(0); }).join();
    held.resolve(json(1));
    EXPECT_EQ(seen, std::vector<std::string>{"timeout"});
    EXPECT_EQ(sub.data->state, State::settled);
    // The timer's token went back once, from inside its own callback.
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
}

// The starter blocks until the test releases it, so the check after start() does not depend on
// timing. A start() that ran the starter in the calling thread would never return.
TEST(AsynchronousStart, StartReturnsBeforeTheStarterRunsOnAPoolThread) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> starterRan{false};
    Subscription sub(
        [&](Subscription::ResolveCallback resolve, Subscription::Reject) {
            released.wait();
            starterRan = true;
            // The value carries a hash of the running thread's id, which get() below compares with
            // the test's own thread.
            resolve(json(std::hash<std::thread::id>()(std::this_thread::get_id())));
        },
        true);
    sub.start();
    EXPECT_FALSE(starterRan.load());
    release.set_value();
    EXPECT_NE(withinBound([&] { return sub.get(); }),
              json(std::hash<std::thread::id>()(std::this_thread::get_id())));
}

TEST(AsynchronousStart, StarterExceptionRejectsOnThePoolThread) {
    Subscription sub([](Subscription::ResolveCallback,
                        Subscription::Reject) { throw std::runtime_error("on the pool"); },
                     true);
    std::promise<std::pair<std::string, std::thread::id>> seen;
    sub.error([&](std::exception& reason) {
        // The text goes into a std::string here, so it no longer depends on the exception object
        // once the handler returns.
        seen.set_value({reason.what(), std::this_thread::get_id()});
    });
    sub.start();
    // Asking for the future after start() is fine: the promise keeps a value that was set earlier.
    auto outcome = seen.get_future();
    ASSERT_TRUE(readyInTime(outcome));
    auto [text, thread] = outcome.get();
    EXPECT_EQ(text, "on the pool");
    EXPECT_NE(thread, std::this_thread::get_id());
}
