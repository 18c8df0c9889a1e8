// The all-of core, the typed all-of combination and the synchronizer.
#include <gtest/gtest.h>

#include <algorithm>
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

// Opens the core's operations to the test, as a combination deriving from it would use them.
struct Core : lumo::__implementation::_all_subscriptions_base {
    explicit Core(std::size_t count) : _all_subscriptions_base(count) {}
    // Left empty: the tests look at what resolveOne returns, not at what a combination would do
    // with it.
    void resolveAll() override {}
    using _all_subscriptions_base::finallyOne;
    using _all_subscriptions_base::publishOne;
    using _all_subscriptions_base::rejectAll;
    using _all_subscriptions_base::resolveOne;
    using _all_subscriptions_base::setCancel;
    using _all_subscriptions_base::setReject;
    using _all_subscriptions_base::timeoutAll;
};

}  // namespace

TEST(AllSubscriptionsCore, LastResolvedMemberIsReportedInAnyOrder) {
    // Must start sorted: next_permutation moves to the next greater order and returns false after
    // the greatest, so the six orders are all tried, each on a fresh core.
    std::vector<std::size_t> order{0, 1, 2};
    do {
        Core core(3);
        // Set before resolving, because a member without a cancel function would already count as
        // resolved and an earlier call would report the last one.
        for (std::size_t i = 0; i < 3; ++i) core.setCancel(i, [] {});
        std::vector<bool> last;
        for (std::size_t index : order) last.push_back(core.resolveOne(index));
        EXPECT_EQ(last, (std::vector<bool>{false, false, true}));
    } while (std::next_permutation(order.begin(), order.end()));

    // A member whose cancel function was never set counts as resolved.
    Core partly(2);
    partly.setCancel(1, [] {});
    // Member 0 has no cancel function, so resolving member 1 leaves nobody outstanding.
    EXPECT_TRUE(partly.resolveOne(1));
}

TEST(AllSubscriptionsCore, OnlyTheFirstFailureCountsAndStopsPublishing) {
    Core core(2);
    std::vector<std::string> reasons;
    int cancelsCalled = 0;
    core.setCancel(0, [&] { ++cancelsCalled; });
    core.setReject([&](std::exception& reason) { reasons.push_back(reason.what()); });
    int published = 0;
    // Before the failure the callback runs; the same call after it, for member 1, must leave the
    // count at 1.
    core.publishOne(0, [&] { ++published; });
    std::runtime_error first("first"), second("second");
    core.rejectAll(first);
    // Neither this second rejection nor the timeout after it may reach the handler, so the list of
    // reasons keeps its single entry.
    core.rejectAll(second);
    core.timeoutAll();
    core.publishOne(1, [&] { ++published; });
    EXPECT_EQ(reasons, std::vector<std::string>{"first"});
    EXPECT_EQ(published, 1);
    EXPECT_TRUE(core.rejected);
    // The core lets go of everything without calling the cancel functions.
    EXPECT_EQ(cancelsCalled, 0);
    EXPECT_FALSE(bool(core.rejectHandler));
    // The slots are emptied but the vector keeps its size, so a member's index stays valid after
    // the rejection.
    EXPECT_EQ(core.cancels.size(), 2u);
    EXPECT_FALSE(bool(core.cancels[0]));
}

TEST(AllSubscriptionsCore, TimeoutAllPassesATimeoutException) {
    Core core(1);
    std::string seen;
    bool isTimeout = false;
    core.setReject([&](std::exception& reason) {
        seen = reason.what();
        // A pointer cast gives null for another exception type instead of throwing, so a wrong
        // type shows up as a failed expectation.
        isTimeout = dynamic_cast<lumo::timeout_exception*>(&reason) != nullptr;
    });
    core.timeoutAll();
    EXPECT_TRUE(isTimeout);
    EXPECT_EQ(seen, "timeout expired");
}

TEST(AllSubscriptionsCore, FinallyOneReportsTheLastFinishedMemberWhateverHappened) {
    for (bool failed : {false, true}) {
        Core core(3);
        core.setReject([](std::exception&) {});
        // Finishing is counted apart from the outcome: the three calls below must give the same
        // answers whether or not the core was rejected first.
        if (failed) core.timeoutAll();
        EXPECT_FALSE(core.finallyOne(2));
        EXPECT_FALSE(core.finallyOne(0));
        EXPECT_TRUE(core.finallyOne(1));
    }
}

TEST(Synchronizer, NestsOnOneThreadAndExcludesOthers) {
    std::atomic<bool> otherHoldsIt{false};
    std::thread other;
    {
        lumo::__implementation::_synchronizer outer;
        {
            // Its end must undo just its own level. If it released the lock altogether, the thread
            // started next could get in while outer is still in scope.
            lumo::__implementation::_synchronizer inner;  // must not block
        }
        other = std::thread([&] {
            lumo::__implementation::_synchronizer mine;
            otherHoldsIt = true;
        });
        // Gives the other thread time to try. A thread that is slow to start can let a broken lock
        // slip by, but cannot make a working one fail.
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(otherHoldsIt.load());
    }
    // Joined after outer is gone: inside the block this thread would wait for one that is itself
    // waiting for the lock.
    other.join();
    EXPECT_TRUE(otherHoldsIt.load());
}

// ---- all_of

namespace {

// Holds the outcome of one subscription, as a value or as an error text. A promise takes one
// result and throws on a second, so a repeated report does not pass as a normal one.
struct Result {
    std::promise<json> value;
    std::promise<std::string> error;
};

// Both callbacks share ownership of the result, so it lives as long as either is kept. The
// promises store what arrives, which lets a test ask for the future after the subscription has
// settled.
std::shared_ptr<Result> observe(Subscription& sub) {
    auto result = std::make_shared<Result>();
    sub.then([result](json value) { result->value.set_value(value); })
        .error([result](std::exception& reason) { result->error.set_value(reason.what()); });
    return result;
}

}  // namespace

TEST(AllOf, ResolvesWithTheValuesInTheMembersOrder) {
    // Sized up front and not grown afterwards: make() captures the address of its Held, which a
    // reallocation would leave dangling.
    std::vector<Held> held(3);
    std::vector<Subscription> members;
    for (auto& h : held) members.push_back(h.make());
    Subscription all = lumo::all_of(members);
    auto result = observe(all);
    // Combining and observing must not start a member; that waits for the start of the whole.
    EXPECT_EQ(held[0].starts, 0);
    all.start();
    for (auto& h : held) EXPECT_EQ(h.starts, 1);
    // Reported from other threads, last member first.
    std::vector<std::thread> reporters;
    for (int i = 2; i >= 0; --i) {
        // Member i reports i * 10, so the array 0, 10, 20 comes out reliably only if a value is
        // stored by its member's index and not by arrival.
        reporters.emplace_back([&held, i] { held[i].resolve(json(i * 10)); });
    }
    auto value = result->value.get_future();
    ASSERT_TRUE(readyInTime(value));
    for (auto& reporter : reporters) reporter.join();
    EXPECT_EQ(value.get(), json::array({0, 10, 20}));
}

TEST(AllOf, EmptyListResolvesWithAnEmptyArray) {
    Subscription all = lumo::all_of({});
    // Nothing calls start here: get by itself has to bring the combination to its result.
    EXPECT_EQ(all.get(), json::array());
}

TEST(AllOf, FirstFailureRejectsAndCancelsTheMembersStillPending) {
    std::vector<Held> held(3);
    std::vector<Subscription> members;
    for (auto& h : held) members.push_back(h.make());
    std::vector<std::string> memberErrors(3);
    for (int i = 0; i < 3; ++i) {
        // Handlers set on the members before they are combined must still be called, so the
        // combination may not take their place.
        members[i].error(
            [&memberErrors, i](std::exception& reason) { memberErrors[i] = reason.what(); });
    }
    Subscription all = lumo::all_of(members);
    auto result = observe(all);
    all.start();
    // One member has its value, the next fails and the third is pending. Their error texts are
    // therefore empty, the failure's own, and the cancellation's.
    held[0].resolve(json(1));
    std::runtime_error reason("member failed");
    held[1].reject(reason);

    auto error = result->error.get_future();
    ASSERT_TRUE(readyInTime(error));
    EXPECT_EQ(error.get(), "member failed");
    EXPECT_EQ(memberErrors, (std::vector<std::string>{"", "member failed", "execution cancelled"}));
    EXPECT_EQ(members[2].data->state, State::settled);
    // A late value changes nothing.
    held[2].resolve(json(3));
    // A blocking get on the settled whole reports the failure, even though the last pending member
    // has delivered a value since.
    EXPECT_TRUE(throwsPlainException([&] { all.get(); }));
}

TEST(AllOf, MemberTimingOutTimesTheWholeOut) {
    auto factory = std::make_shared<ManualTimerFactory>();
    lumo::timer_factory::init(factory);
    Held slow, fast;
    // The timeout sits on the first member alone, which is why exactly one timer is expected after
    // the start.
    std::vector<Subscription> members{slow.make().withTimeout(100ms), fast.make()};
    Subscription all = lumo::all_of(members);
    bool wholeTimedOut = false;
    all.onTimeout([&] { wholeTimedOut = true; });
    auto result = observe(all);
    all.start();
    ASSERT_EQ(factory->startedCount(), 1u);
    // Fired on another thread, as a real timer might be. The join makes what the callback wrote
    // there visible to the checks below.
    std::thread([&] { factory->fire(0); }).join();
    lumo::timer_factory::init(nullptr);

    auto error = result->error.get_future();
    ASSERT_TRUE(readyInTime(error));
    EXPECT_EQ(error.get(), "timeout expired");
    EXPECT_TRUE(wholeTimedOut);
    // This member had no timeout and reported nothing, so it can be settled only because the whole
    // ended it.
    EXPECT_EQ(members[1].data->state, State::settled);
}

TEST(AllOf, TimeoutOrCancellationOfTheWholeEndsTheMembers) {
    auto factory = std::make_shared<ManualTimerFactory>();
    lumo::timer_factory::init(factory);
    Held timedMember;
    Subscription timed = lumo::all_of({timedMember.make()});
    auto timedResult = observe(timed);
    // Here the timeout belongs to the whole and the member has none, so the single timer is the
    // combination's own.
    timed.withTimeout(50ms).start();
    ASSERT_EQ(factory->startedCount(), 1u);
    factory->fire(0);
    lumo::timer_factory::init(nullptr);
    auto timedError = timedResult->error.get_future();
    ASSERT_TRUE(readyInTime(timedError));
    EXPECT_EQ(timedError.get(), "timeout expired");
    EXPECT_EQ(timedMember.starts, 1);

    for (bool withException : {true, false}) {
        Held held;
        Subscription member = held.make();
        std::string memberError;
        member.error([&](std::exception& reason) { memberError = reason.what(); });
        Subscription all = lumo::all_of({member});
        all.start();
        all.cancel(withException);
        EXPECT_EQ(member.data->state, State::settled);
        // The member's handler hears of the cancellation in both rounds, also when the whole is
        // cancelled without an exception.
        EXPECT_EQ(memberError, "execution cancelled");
    }
}

TEST(AllOf, MembersSettlingTogetherOnManyThreads) {
    constexpr int count = 16;
    for (int round = 0; round < 20; ++round) {
        std::vector<Held> held(count);
        std::vector<Subscription> members;
        for (auto& h : held) members.push_back(h.make());
        Subscription all = lumo::all_of(members);
        auto result = observe(all);
        all.start();
        // A starting gate: a thread counts itself in and spins until all 16 are there, so that the
        // reports come as close together as possible.
        std::atomic<int> ready{0};
        std::vector<std::thread> reporters;
        for (int i = 0; i < count; ++i) {
            reporters.emplace_back([&, i] {
                ++ready;
                while (ready.load() < count) std::this_thread::yield();
                // In one round in four, one member fails instead.
                if (round % 4 == 0 && i == count / 2) {
                    // Rounds 0, 4, 8, 12 and 16 come here, with member 8 failing. As that member
                    // gives no value, the whole cannot resolve, and the error must be this one
                    // whatever the order of the other 15 reports.
                    std::runtime_error reason("one failed");
                    held[i].reject(reason);
                } else {
                    held[i].resolve(json(i));
                }
            });
        }
        // The threads use held, ready and round by reference, so they must be done before the
        // round's variables go away.
        for (auto& reporter : reporters) reporter.join();
        if (round % 4 == 0) {
            auto error = result->error.get_future();
            ASSERT_TRUE(readyInTime(error));
            EXPECT_EQ(error.get(), "one failed");
        } else {
            auto value = result->value.get_future();
            ASSERT_TRUE(readyInTime(value));
            json expected = json::array();
            for (int i = 0; i < count; ++i) expected.push_back(i);
            EXPECT_EQ(value.get(), expected);
        }
    }
}
