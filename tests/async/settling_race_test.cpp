// Resolve, reject, timeout and cancellation racing on several threads settle a subscription
// exactly once.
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
            sub.data->cancelHandler = [counts] { ++counts->cancelHandlers; };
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
            std::future<json> outcome = std::move(sub.data->future);
            ASSERT_TRUE(readyInTime(outcome));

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
                EXPECT_EQ(outcome.get(), round);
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
                EXPECT_TRUE(throwsPlainException([&] { outcome.get(); }));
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
