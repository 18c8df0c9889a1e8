// Resolve, reject, timeout and cancellation racing on several threads settle a subscription
// exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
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

struct Counts {
    std::atomic<int> thens{0};
    std::atomic<int> errors{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> cancelHandlers{0};
    std::atomic<int> finallies{0};
    std::mutex mutex;
    std::string errorText;
};

using ThreadTimers = WithTimerFactory<lumo::thread_timer_factory>;

}  // namespace

TEST_F(ThreadTimers, FirstOutcomeWinsAndEveryHandlerRunsOnceOrNever) {
    constexpr int rounds = 1000;
    int winners[5] = {};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto counts = std::make_shared<Counts>();
        std::promise<void> gone;
        Held held;
        {
            Subscription sub = held.make();
            sub.then([counts](json) { ++counts->thens; })
                .error([counts](std::exception& reason) {
                    std::lock_guard<std::mutex> lock(counts->mutex);
                    counts->errorText = reason.what();
                    ++counts->errors;
                })
                .onTimeout([counts] { ++counts->timeouts; })
                .finally([counts, &gone] {
                    ++counts->finallies;
                    gone.set_value();
                })
                .withTimeout(1ms);
            // One kind of cancellation per round, so that its cancel handler tells who won.
            const bool cancelWithException = round % 2 == 0;
            sub.data->handleCancel([counts] { ++counts->cancelHandlers; });
            sub.start();

            // Released together, each racer then waits a little, differently from round to
            // round, so that every kind of outcome gets its turn; in some rounds all of them
            // wait past the timeout.
            std::atomic<int> ready{0};
            auto together = [&ready, round](int racer) {
                ++ready;
                while (ready.load() < 3) std::this_thread::yield();
                const auto stagger = round % 5 == 4 ? 3ms : 40us * ((round + racer) % 3);
                const auto until = std::chrono::steady_clock::now() + stagger;
                while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
            };
            std::vector<std::thread> racers;
            racers.emplace_back([&] {
                together(0);
                held.resolve(json(round));
            });
            racers.emplace_back([&] {
                together(1);
                std::runtime_error reason("rejected");
                held.reject(reason);
            });
            racers.emplace_back([&, sub]() mutable {
                together(2);
                sub.cancel(cancelWithException);
            });
            for (auto& racer : racers) racer.join();

            // Whoever won has fed the wait, the timer thread included.
            ASSERT_EQ(sub.data->state, State::settled);
            // Bounded: the wait may still be on its way from the timer thread.
            struct Outcome {
                json value;
                bool failedPlainly = false;
            };
            const Outcome outcome = withinBound([sub]() mutable {
                Outcome got;
                got.failedPlainly = bool(throwsPlainException([&] { got.value = sub.get(); }));
                return got;
            });

            const int thens = counts->thens, errors = counts->errors, timeouts = counts->timeouts,
                      cancels = counts->cancelHandlers;
            std::string text;
            {
                std::lock_guard<std::mutex> lock(counts->mutex);
                text = counts->errorText;
            }
            EXPECT_LE(thens + errors, 1);
            EXPECT_LE(cancels, 1);
            if (thens == 1) {
                ++winners[0];
                EXPECT_EQ(outcome.value, round);
                EXPECT_EQ(timeouts + cancels, 0);
            } else if (timeouts == 1) {
                ++winners[1];
                EXPECT_EQ(text, "timeout expired");
                EXPECT_EQ(cancels, 0);
            } else if (errors == 1 && text == "rejected") {
                ++winners[2];
                EXPECT_EQ(timeouts + cancels, 0);
            } else if (cancelWithException) {
                ++winners[3];
                EXPECT_EQ(text, "execution cancelled");
                EXPECT_EQ(cancels, 1);
            } else {
                ++winners[4];
                EXPECT_EQ(errors, 0);
                EXPECT_EQ(cancels, 1);
            }
            if (thens == 0) {
                EXPECT_TRUE(outcome.failedPlainly);
            }
            held.resolve = nullptr;
            held.reject = nullptr;
        }
        // The last reference may go on the timer thread.
        auto finished = gone.get_future();
        ASSERT_TRUE(readyInTime(finished));
        EXPECT_EQ(counts->finallies.load(), 1);
    }
    // Not asserted, the scheduler decides; printed to see that the race is real.
    std::cout << "winners: resolve " << winners[0] << ", timeout " << winners[1] << ", reject "
              << winners[2] << ", cancel(true) " << winners[3] << ", cancel(false) " << winners[4]
              << '\n';
}

// ---- handlers added while another thread settles

namespace {

// A few seconds here, ten times that under ThreadSanitizer.
constexpr int lateTrials = 200000;

enum class Outcome { resolve, reject, timeout };

struct LateHandlers {
    std::atomic<bool> registering{false};
    std::atomic<int> thens{0};
    std::atomic<int> errors{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> finallies{0};
};

// Spinning, not blocking: a wake-up per trial would make the trials slow.
bool finallyRanInTime(const LateHandlers& seen) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (seen.finallies.load() == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// `start(); then(...)` while the pool settles: each handler added before the settling runs once,
// one added after never does (a finally handler still runs when the state goes), and nothing
// crashes or runs half-added.
TEST(LateHandlers, AddedWhileThePoolSettlesRunOnceOrNever) {
    int settledBeforeRegistered = 0;
    int pendingAfterRegistered = 0;
    int faults = 0;
    std::string firstFault;
    for (int trial = 0; trial < lateTrials; ++trial) {
        const auto outcome = static_cast<Outcome>(trial % 3);
        auto seen = std::make_shared<LateHandlers>();
        bool pendingAfter = false;
        bool settledBefore = false;
        {
            Subscription sub{Subscription::Starter()};
            std::weak_ptr<Subscription::Data> state = sub.data;
            sub.data->starter = [seen, state, outcome](Subscription::ResolveCallback resolve,
                                                       Subscription::Reject reject) {
                lumo::executor::asynchronous()->run([seen, state, outcome, resolve, reject] {
                    // Settles just as the test thread registers, to make the two meet.
                    while (!seen->registering.load()) std::this_thread::yield();
                    if (outcome == Outcome::resolve) {
                        resolve(json(1));
                    } else if (outcome == Outcome::reject) {
                        std::runtime_error reason("rejected");
                        reject(reason);
                    } else if (auto whole = state.lock()) {
                        whole->timedout();
                    }
                });
                return std::function<void()>();
            };
            sub.start();
            seen->registering = true;
            {
                lumo::__implementation::_synchronizer lock;
                settledBefore = sub.data->state == State::settled;
            }
            sub.then([seen](json) { ++seen->thens; })
                .error([seen](std::exception&) { ++seen->errors; })
                .onTimeout([seen] { ++seen->timeouts; })
                .finally([seen] { ++seen->finallies; });
            lumo::__implementation::_synchronizer lock;
            pendingAfter = sub.data->state == State::pending;
        }
        // The state goes once the pool's work let go of it.
        ASSERT_TRUE(finallyRanInTime(*seen)) << "trial " << trial;
        settledBeforeRegistered += settledBefore;
        pendingAfterRegistered += pendingAfter;

        const int thens = seen->thens, errors = seen->errors, timeouts = seen->timeouts,
                  finallies = seen->finallies;
        // What ran for this outcome, and what must have run if every handler came in time.
        const bool wrongKind = outcome == Outcome::resolve
                                   ? errors + timeouts != 0
                                   : thens != 0 || (outcome == Outcome::reject && timeouts != 0);
        const bool allRan = outcome == Outcome::resolve  ? thens == 1
                            : outcome == Outcome::reject ? errors == 1
                                                         : errors == 1 && timeouts == 1;
        // A timeout takes both lists at once: an error handler, added before the timeout one,
        // runs whenever that one does.
        const bool lost = outcome == Outcome::timeout && timeouts == 1 && errors == 0;
        if (thens > 1 || errors > 1 || timeouts > 1 || finallies != 1 || wrongKind || lost ||
            (pendingAfter && !allRan) || (settledBefore && thens + errors + timeouts != 0)) {
            if (faults++ == 0) {
                firstFault = "trial " + std::to_string(trial) + ": then " + std::to_string(thens) +
                             ", error " + std::to_string(errors) + ", timeout " +
                             std::to_string(timeouts) + ", finally " + std::to_string(finallies) +
                             (pendingAfter ? ", pending after registering" : "") +
                             (settledBefore ? ", settled before registering" : "");
            }
        }
    }
    EXPECT_EQ(faults, 0) << "first: " << firstFault;
    // Not asserted, the scheduler decides; printed to see that the race is real.
    std::cout << "of " << lateTrials
              << " trials, settled before registering: " << settledBeforeRegistered
              << ", still pending after: " << pendingAfterRegistered
              << ", in between: " << lateTrials - settledBeforeRegistered - pendingAfterRegistered
              << '\n';
}

// ---- Locks taken again from inside what a settling releases or runs

namespace {

// A started subscription whose resolve callback the test keeps, to settle it where it likes.
struct HeldSubscription {
    Subscription sub;
    Subscription::ResolveCallback resolve;
};

HeldSubscription heldPendingSubscription() {
    auto slot = std::make_shared<Subscription::ResolveCallback>();
    HeldSubscription held{
        Subscription([slot](Subscription::ResolveCallback resolve, Subscription::Reject) {
            *slot = std::move(resolve);
        }),
        {}};
    held.sub.start();
    held.resolve = std::move(*slot);
    return held;
}

struct Recursion {
    const char* name;
    // Gives `outer` handlers that reach `inner`, which they then own alone; `done` is set once
    // the inner subscription's own handlers ran.
    std::function<void(HeldSubscription& outer, HeldSubscription inner,
                       std::shared_ptr<std::promise<void>> done)>
        wire;
};

const Recursion recursions[] = {
    {"releasing the handlers destroys another state, whose finally handler runs",
     [](HeldSubscription& outer, HeldSubscription inner, std::shared_ptr<std::promise<void>> done) {
         inner.sub.finally([done] { done->set_value(); });
         inner.resolve(json(1));
         outer.sub.then(
             [kept = std::make_shared<HeldSubscription>(std::move(inner))](const json&) {});
     }},
    {"a handler settles another subscription",
     [](HeldSubscription& outer, HeldSubscription inner, std::shared_ptr<std::promise<void>> done) {
         inner.sub.then([done](const json& value) {
             if (value == 2) done->set_value();
         });
         outer.sub.then([kept = std::make_shared<HeldSubscription>(std::move(inner))](
                            const json& value) { kept->resolve(json(value.get<int>() + 1)); });
     }},
    {"a finally handler drops the last handle of another state",
     [](HeldSubscription& outer, HeldSubscription inner, std::shared_ptr<std::promise<void>> done) {
         inner.sub.finally([done] { done->set_value(); });
         inner.resolve(json(1));
         auto kept = std::make_shared<std::optional<HeldSubscription>>(std::move(inner));
         outer.sub.finally([kept] { kept->reset(); });
     }},
};

}  // namespace

TEST(LockRecursion, SettlingThatReachesAnotherStateCompletes) {
    for (const Recursion& recursion : recursions) {
        for (const bool onPool : {false, true}) {
            SCOPED_TRACE(std::string(recursion.name) + (onPool ? ", on the pool" : ", here"));
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> innerRan = done->get_future();
            {
                HeldSubscription outer = heldPendingSubscription();
                recursion.wire(outer, heldPendingSubscription(), done);
                Subscription::ResolveCallback resolve = std::move(outer.resolve);
                if (onPool) {
                    lumo::executor::asynchronous()->run([resolve] { resolve(json(1)); });
                } else {
                    resolve(json(1));
                }
            }
            EXPECT_TRUE(readyInTime(innerRan));
        }
    }
}

// The exclusive holder itself may still settle and destroy subscriptions; nobody else may.
TEST(Synchronizer, HoldsBackEveryLifecycleChangeOnOtherThreads) {
    HeldSubscription elsewhere = heldPendingSubscription();
    std::atomic<bool> resolvedThere{false};
    std::thread settler;
    {
        lumo::__implementation::_synchronizer lock;
        HeldSubscription here = heldPendingSubscription();
        here.resolve(json(1));
        EXPECT_EQ(here.sub.data->state, State::settled);
        settler = std::thread([&] {
            elsewhere.resolve(json(2));
            resolvedThere = true;
        });
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(resolvedThere.load());
        EXPECT_EQ(elsewhere.sub.data->state, State::pending);
    }
    settler.join();
    EXPECT_EQ(elsewhere.sub.data->state, State::settled);
}
