// Timers over the built-in factory, a factory the test fires by hand, and the timer queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async_support.hpp"

using lumo::timer;
using namespace async_test;

namespace {

using Clock = std::chrono::steady_clock;

// Tells whether the future failed with the given exception type; success and any other exception
// both give false. It calls get(), so it blocks until the future is ready and uses it up: call it
// once per future.
template <class Exception>
bool holds(std::future<void>& future) {
    try {
        future.get();
    } catch (const Exception&) {
        return true;
    } catch (...) {
    }
    return false;
}

using ManualTimers = WithTimerFactory<ManualTimerFactory>;
using ThreadTimers = WithTimerFactory<lumo::thread_timer_factory>;

}  // namespace

TEST(DefaultTimerFactory, WaitsInTheCallingThread) {
    EXPECT_TRUE(
        std::dynamic_pointer_cast<lumo::default_timer_factory>(lumo::timer_factory::current()));
    timer t;
    bool ran = false;
    const auto before = Clock::now();
    // With the built-in factory the callback runs inside start(), so the plain bool needs no
    // synchronisation and the returned future is already ready.
    auto future = t.start(100ms, [&] { ran = true; });
    EXPECT_GE(Clock::now() - before, 100ms);
    EXPECT_TRUE(ran);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready);

    bool atOnce = false;
    auto immediate = t.start(0ms, [&] { atOnce = true; });
    EXPECT_TRUE(atOnce);
    EXPECT_NO_THROW(immediate.get());

    // An exception from the callback does not escape start(); it is stored in the future and
    // rethrown by get().
    auto failing = t.start(0ms, [] { throw std::domain_error("in timer"); });
    EXPECT_THROW(failing.get(), std::domain_error);
}

TEST_F(ManualTimers, InitAndCurrent) {
    EXPECT_EQ(lumo::timer_factory::current(), factory);
    // Passing null puts the built-in factory back in place rather than leaving none.
    lumo::timer_factory::init(nullptr);
    EXPECT_TRUE(
        std::dynamic_pointer_cast<lumo::default_timer_factory>(lumo::timer_factory::current()));
}

TEST_F(ManualTimers, CancellingBeforeItFiresFailsTheFutureAndHandsTheTokenBack) {
    timer t;
    bool ran = false;
    auto future = t.start(50ms, [&] { ran = true; });
    ASSERT_EQ(factory->startedCount(), 1u);
    EXPECT_EQ(factory->delay(0), 50ms);
    // Holding the callback outside the factory lets the test run it after cancel(), the order a
    // real race could produce.
    auto underWay = factory->take(0);
    t.cancel();
    EXPECT_TRUE(holds<lumo::cancel_exception>(future));
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
    // A fire that arrives late runs nothing.
    underWay();
    EXPECT_FALSE(ran);
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
}

// Firing alone does not return the token while the timer object lives: the count stays 0 until
// cancel(), then becomes 1, and a second cancel() leaves it at 1.
TEST_F(ManualTimers, CancellingAfterItFiredOnlyHandsTheTokenBack) {
    timer t;
    int ran = 0;
    auto future = t.start(50ms, [&] { ++ran; });
    factory->fire(0);
    EXPECT_EQ(ran, 1);
    EXPECT_NO_THROW(future.get());
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 0);
    t.cancel();
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
    t.cancel();
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
}

// One timer holds one scheduling at a time. The second start() fails the first future with
// cancel_exception and returns token 0, so firing both leaves only 2 in the list.
TEST_F(ManualTimers, StartingAgainCancelsTheFirstScheduling) {
    timer t;
    std::vector<int> ran;
    auto first = t.start(10ms, [&] { ran.push_back(1); });
    auto second = t.start(20ms, [&] { ran.push_back(2); });
    EXPECT_TRUE(holds<lumo::cancel_exception>(first));
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
    ASSERT_EQ(factory->startedCount(), 2u);
    factory->fire(0);
    factory->fire(1);
    EXPECT_EQ(ran, std::vector<int>{2});
    EXPECT_NO_THROW(second.get());
}

TEST_F(ManualTimers, ForgottenTimerStillFiresAndThenReturnsItsToken) {
    bool ran = false;
    std::future<void> future;
    {
        timer t;
        future = t.start(10ms, [&] { ran = true; });
        // Neither the copy nor the original cancels the scheduling when it is destroyed at the end
        // of this scope.
        timer copy = t;
    }
    factory->fire(0);
    EXPECT_TRUE(ran);
    EXPECT_NO_THROW(future.get());
    // The scheduling was its own last owner, so the token came back as it went.
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
}

TEST_F(ManualTimers, CallbackMayCancelItsOwnTimer) {
    timer t;
    // By the time the callback runs, the timer already counts as fired, so this cancel() only
    // returns the token.
    auto future = t.start(10ms, [&] { t.cancel(); });
    factory->fire(0);
    // It fired: no cancellation reaches the future, and the token went back from inside.
    EXPECT_NO_THROW(future.get());
    EXPECT_EQ(factory->cancelCount(factory->token(0)), 1);
}

// Whichever side gets there first, exactly one outcome holds: the callback ran once and the future
// succeeded, or it never ran and the future holds cancel_exception. The token goes back once
// either way.
TEST_F(ManualTimers, FireAndCancelRacingRunExactlyOneOfThem) {
    for (int round = 0; round < 200; ++round) {
        timer t;
        std::atomic<int> ran{0};
        auto future = t.start(10ms, [&] { ++ran; });
        std::atomic<bool> go{false};
        std::thread firing([&] {
            while (!go) std::this_thread::yield();
            // The factory lives through all rounds and each round starts one timer, so the round
            // number is also the timer's index.
            factory->fire(static_cast<std::size_t>(round));
        });
        // Releasing the spinning thread just before cancel() brings the two calls close together,
        // so that different rounds can end differently.
        go = true;
        t.cancel();
        firing.join();
        const bool cancelled = holds<lumo::cancel_exception>(future);
        EXPECT_NE(cancelled, ran.load() == 1) << "round " << round;
        EXPECT_EQ(factory->cancelCount(factory->token(static_cast<std::size_t>(round))), 1);
    }
}

// The timers start in the order 150, 30, 90 but must fire as 30, 90, 150. The 60ms gaps leave room
// for the small delays between the start() calls.
TEST_F(ThreadTimers, FiresOnItsThreadInDeadlineOrder) {
    Events events;
    std::vector<timer> timers(3);
    std::vector<std::future<void>> futures;
    std::promise<std::thread::id> firedOn;
    futures.push_back(timers[0].start(150ms, [&] { events.add("150"); }));
    futures.push_back(timers[1].start(30ms, [&] {
        events.add("30");
        // Only this callback sets the promise, since a second set_value() would throw.
        firedOn.set_value(std::this_thread::get_id());
    }));
    futures.push_back(timers[2].start(90ms, [&] { events.add("90"); }));
    for (auto& future : futures) ASSERT_TRUE(readyInTime(future));
    EXPECT_EQ(events.get(), (std::vector<std::string>{"30", "90", "150"}));
    EXPECT_NE(firedOn.get_future().get(), std::this_thread::get_id());
}

// Some systems wake a waiter a little before its deadline; a timer must never fire early.
TEST_F(ThreadTimers, NeverFireBeforeTheirDelay) {
    struct Firing {
        std::chrono::milliseconds delay;
        Clock::time_point started;
        std::promise<Clock::time_point> fired;
    };
    // Each callback keeps a reference to its Firing, so the objects sit behind pointers and stay
    // put when the vector grows.
    std::vector<std::unique_ptr<Firing>> firings;
    std::vector<timer> timers;
    for (int round = 0; round < 4; ++round) {
        for (auto delay : {1ms, 2ms, 3ms, 7ms, 15ms}) {
            // The start time is read before the timer is started, so the measured span can only be
            // longer than the real wait, and a short one proves an early fire.
            firings.push_back(std::make_unique<Firing>(Firing{delay, Clock::now(), {}}));
            Firing& firing = *firings.back();
            timers.emplace_back();
            // The timer's own future is dropped; the promise in Firing reports the moment of
            // firing instead.
            timers.back().start(delay, [&firing] { firing.fired.set_value(Clock::now()); });
        }
    }
    for (auto& firing : firings) {
        auto fired = firing->fired.get_future();
        ASSERT_TRUE(readyInTime(fired));
        EXPECT_GE(fired.get() - firing->started, firing->delay) << firing->delay.count() << " ms";
    }
}

// Callbacks of one factory run one at a time, even when several are due at once and the
// first takes long.
TEST_F(ThreadTimers, CallbacksRunOneAtATime) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<timer> timers(6);
    std::vector<std::future<void>> futures;
    for (auto& t : timers) {
        futures.push_back(t.start(1ms, [&] {
            // Counts the callbacks inside at this moment; a second one overlapping the first would
            // see 2.
            const int now = ++running;
            int seen = most.load();
            // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the
            // loop ends once the maximum is at least now.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Staying inside for 10ms lets the other 1ms timers fall due meanwhile, which would
            // expose any overlap.
            std::this_thread::sleep_for(10ms);
            --running;
        }));
    }
    for (auto& future : futures) ASSERT_TRUE(readyInTime(future));
    EXPECT_EQ(most.load(), 1);
}

TEST_F(ThreadTimers, StartReturnsAtOnceAndCancelFromAnotherThreadStopsIt) {
    timer t;
    std::atomic<bool> ran{false};
    const auto before = Clock::now();
    auto future = t.start(std::chrono::hours(1), [&] { ran = true; });
    // The generous limit only has to tell an immediate return from a start() that waits out the
    // hour.
    EXPECT_LT(Clock::now() - before, std::chrono::minutes(1));
    std::thread([&] { t.cancel(); }).join();
    ASSERT_TRUE(readyInTime(future));
    EXPECT_TRUE(holds<lumo::cancel_exception>(future));
    EXPECT_FALSE(ran.load());
}

TEST_F(ThreadTimers, CallbackMayCancelItsOwnTimer) {
    timer t;
    std::promise<void> cancelledInside;
    auto future = t.start(1ms, [&] {
        t.cancel();
        cancelledInside.set_value();
    });
    ASSERT_TRUE(readyInTime(future));
    EXPECT_NO_THROW(future.get());
    // The thread goes on after that.
    timer next;
    // A second timer firing shows that the factory's thread survived the cancel from within its
    // own callback.
    auto later = next.start(1ms, [] {});
    ASSERT_TRUE(readyInTime(later));
}

// Uses the factory directly, without a timer to catch what the callback throws. An exception
// escaping the factory's thread would terminate the program, so the second callback firing shows
// that the thread caught it and carried on.
TEST(ThreadTimerFactory, OutlivesThrowingCallbacksAndJoinsWhenDestroyed) {
    auto factory = std::make_unique<lumo::thread_timer_factory>();
    std::promise<void> second;
    void* throwing = factory->startTimer(0ms, [] { throw std::runtime_error("in callback"); });
    void* next = factory->startTimer(5ms, [&] { second.set_value(); });
    auto fired = second.get_future();
    ASSERT_TRUE(readyInTime(fired));
    factory->cancelTimer(throwing);
    factory->cancelTimer(next);

    // Destroying it waits for a callback that is running and drops what is still queued.
    std::atomic<bool> finished{false};
    std::promise<void> running;
    void* slow = factory->startTimer(0ms, [&] {
        running.set_value();
        // The sleep keeps the callback running while the factory is destroyed below.
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    std::atomic<bool> neverRan{true};
    factory->startTimer(std::chrono::hours(1), [&] { neverRan = false; });
    auto started = running.get_future();
    ASSERT_TRUE(readyInTime(started));
    // Cancelling a callback that is already running does not interrupt it; finished still becomes
    // true.
    factory->cancelTimer(slow);
    // Returns only after the slow callback has ended, yet does not wait for the one due in an
    // hour. Both callbacks refer to locals of this test, so none may run after this point.
    factory.reset();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(neverRan.load());
}

// The longest delay cannot simply be added to the current time: in nanoseconds it is a million
// times too large for 64 bits, and a wrapped deadline would lie in the past. The most negative
// delay is due at once, so exactly one callback fires.
TEST(ThreadTimerFactory, ExtremeDelaysNeitherOverflowNorFire) {
    lumo::thread_timer_factory factory;
    std::atomic<int> fired{0};
    void* longest = factory.startTimer(std::chrono::milliseconds::max(), [&] { ++fired; });
    void* past = factory.startTimer(std::chrono::milliseconds::min(), [&] { ++fired; });
    const auto deadline = Clock::now() + bound;
    while (fired.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Gives the longest timer a chance to fire wrongly too, since the loop stops at the first
    // callback.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired.load(), 1);
    factory.cancelTimer(longest);
    factory.cancelTimer(past);
}
