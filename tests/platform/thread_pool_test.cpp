#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pool_hooks.hpp"

using lumo::detail::platform::poolStats;
using lumo::detail::platform::runOnPool;
using namespace std::chrono_literals;

namespace {

// Every wait on another thread ends after this, and the test fails instead of hanging.
constexpr auto patience = 30s;

bool endsInTime(const std::future<void>& future) {
    return future.wait_for(patience) == std::future_status::ready;
}

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Holds `count` tasks until all of them have arrived, so they can only end if they run side by
// side. Past the patience, from its making, it holds nobody: a failed test does not keep the
// exit waiting.
struct Gate {
    explicit Gate(int count) : count(count) {}
    bool arriveAndWait() {
        ++arrived;
        while (arrived.load() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    const int count;
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + patience;
    std::atomic<int> arrived{0};
};

struct Chain {
    std::atomic<int> deepest{0};
};
constexpr int blockedTasks = 64;  // far more than the core

// A level of a chain in which every task waits for the one it queues. Levels hold the chain only
// for a moment: once the test is over, the queued ones end at once and the exit does not wait for
// the whole chain.
void chainLevel(const std::weak_ptr<Chain>& weak, int level) {
    if (auto chain = weak.lock()) {
        chain->deepest = level;
    } else {
        return;
    }
    if (level == blockedTasks) return;
    auto next = runOnPool([weak, level] { chainLevel(weak, level + 1); });
    if (next.wait_for(patience) != std::future_status::ready) {
        throw std::runtime_error("level " + std::to_string(level + 1) + " did not end");
    }
    next.get();
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

TEST(ThreadPool, StartsTheTaskAtOnceAndReturnsBeforeItEnds) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto startedOn = std::make_shared<std::promise<std::thread::id>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);

    auto done = runOnPool([=] {
        startedOn->set_value(std::this_thread::get_id());
        released.wait_for(patience);
        *ended = true;
    });
    EXPECT_FALSE(*ended);

    // Nobody waits for `done`: a deferred task would never start.
    auto started = startedOn->get_future();
    ASSERT_EQ(started.wait_for(patience), std::future_status::ready);
    EXPECT_NE(started.get(), std::this_thread::get_id());
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

    // Dropping the future does not wait for the task either.
    auto droppedEnded = std::make_shared<std::atomic<bool>>(false);
    runOnPool([=] {
        released.wait_for(patience);
        *droppedEnded = true;
    });
    EXPECT_FALSE(*droppedEnded);

    release.set_value();
    ASSERT_TRUE(endsInTime(done));
    EXPECT_TRUE(*ended);
    EXPECT_NO_THROW(done.get());
    EXPECT_TRUE(eventually([&] { return droppedEnded->load(); }));
}

TEST(ThreadPool, FutureHoldsWhatTheTaskThrew) {
    struct Case {
        const char* name;
        std::function<void()> task;
        std::function<bool(const std::shared_future<void>&)> holdsIt;
    };
    const std::vector<Case> cases{
        {"standard exception", [] { throw std::runtime_error("went wrong"); },
         [](const std::shared_future<void>& future) {
             try {
                 future.get();
             } catch (const std::runtime_error& error) {
                 return std::string(error.what()) == "went wrong";
             }
             return false;
         }},
        {"other type", [] { throw 7; },
         [](const std::shared_future<void>& future) {
             try {
                 future.get();
             } catch (int value) {
                 return value == 7;
             }
             return false;
         }},
        {"empty task", nullptr,
         [](const std::shared_future<void>& future) {
             try {
                 future.get();
             } catch (const std::bad_function_call&) {
                 return true;
             }
             return false;
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A shared future keeps the task's state while the exception is looked at. After a plain
        // get() the pool thread may free it, ordered only by the runtime's own reference count,
        // which the race detector does not see.
        auto done = runOnPool(testCase.task).share();
        ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
        EXPECT_TRUE(testCase.holdsIt(done));
    }

    // The pool goes on after failures.
    auto fine = runOnPool([] {});
    ASSERT_TRUE(endsInTime(fine));
    EXPECT_NO_THROW(fine.get());
}

TEST(ThreadPool, TaskHasReleasedItsCapturesWhenTheFutureIsReady) {
    for (int round = 0; round < 100; ++round) {
        auto token = std::make_shared<int>(round);
        auto done = runOnPool([token] {});
        ASSERT_TRUE(endsInTime(done));
        EXPECT_EQ(token.use_count(), 1);
    }
}

TEST(ThreadPool, HundredThousandSmallTasksAllRunOnFewThreads) {
    constexpr int submitters = 4;
    constexpr int perSubmitter = 25000;
    const auto before = poolStats();
    auto ran = std::make_shared<std::atomic<int>>(0);

    std::vector<std::vector<std::future<void>>> futures(submitters);
    std::vector<std::thread> threads;
    for (int s = 0; s < submitters; ++s) {
        threads.emplace_back([&, s] {
            futures[s].reserve(perSubmitter);
            for (int i = 0; i < perSubmitter; ++i)
                futures[s].push_back(runOnPool([ran] { ++*ran; }));
        });
    }
    for (auto& thread : threads) thread.join();

    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (auto& batch : futures) {
        for (auto& future : batch) {
            ASSERT_EQ(future.wait_until(deadline), std::future_status::ready);
        }
    }
    EXPECT_EQ(ran->load(), submitters * perSubmitter);

    // A burst of short tasks keeps flowing through the core: no thread per task, no pile-up.
    const auto after = poolStats();
    EXPECT_LE(after.threadsStarted - before.threadsStarted, after.coreThreads + 64);
}

// Every task runs exactly once, whoever submits it and whichever worker takes it: submitters
// outside the pool, tasks that submit from pool threads to their own queues, and workers that
// block while their queues hold work, which the others must then steal.
TEST(ThreadPool, NoTaskLostOrRunTwiceWithManySubmittersAndStealing) {
    struct Shape {
        const char* name;
        int submitters;
        int perSubmitter;
        int children;    // submitted by each of those tasks from its pool thread
        int blockEvery;  // every so many tasks sleep after submitting their children; 0: none
    };
    const std::vector<Shape> shapes{
        {"many outside submitters", 16, 4000, 0, 0},
        {"tasks submitting from pool threads", 4, 1000, 8, 0},
        {"blocked workers whose queues are stolen", 8, 500, 4, 50},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const int perTop = 1 + shape.children;
        const int total = shape.submitters * shape.perSubmitter * perTop;
        // Shared with the tasks: the last of them may still be returning when the check ends.
        struct Runs {
            explicit Runs(int total) : marks(static_cast<std::size_t>(total)) {}
            std::vector<std::atomic<int>> marks;
            std::atomic<int> ran{0};
            void mark(int index) {
                ++marks[static_cast<std::size_t>(index)];
                ++ran;
            }
        };
        auto runs = std::make_shared<Runs>(total);

        std::vector<std::thread> submitters;
        for (int s = 0; s < shape.submitters; ++s) {
            submitters.emplace_back([&, s] {
                for (int i = 0; i < shape.perSubmitter; ++i) {
                    const int top = (s * shape.perSubmitter + i) * perTop;
                    const bool blocks = shape.blockEvery > 0 && i % shape.blockEvery == 0;
                    runOnPool([runs, top, children = shape.children, blocks] {
                        for (int c = 1; c <= children; ++c) {
                            runOnPool([runs, index = top + c] { runs->mark(index); });
                        }
                        if (blocks) std::this_thread::sleep_for(20ms);
                        runs->mark(top);
                    });
                }
            });
        }
        for (auto& thread : submitters) thread.join();

        ASSERT_TRUE(eventually([&] { return runs->ran.load() >= total; }))
            << runs->ran.load() << " of " << total << " ran";
        int wrong = 0;
        for (const auto& mark : runs->marks) wrong += mark.load() == 1 ? 0 : 1;
        EXPECT_EQ(wrong, 0) << "tasks that ran other than once";
        EXPECT_EQ(runs->ran.load(), total);
    }
}

// Once the work is done every thread of the pool sleeps: none is left spinning or polling.
TEST(ThreadPool, IdleThreadsSleep) {
    // A burst from several submitters wakes many workers and may start the watch.
    constexpr int submitters = 8;
    constexpr int perSubmitter = 5000;
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> threads;
    for (int s = 0; s < submitters; ++s) {
        threads.emplace_back([ran] {
            for (int i = 0; i < perSubmitter; ++i) runOnPool([ran] { ++*ran; });
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(eventually([&] { return ran->load() == submitters * perSubmitter; }));

    EXPECT_TRUE(eventually([] {
        const auto stats = poolStats();
        return stats.threads > 0 && stats.threadsAsleep == stats.threads;
    })) << poolStats().threadsAsleep
        << " of " << poolStats().threads << " threads asleep";

    // Asleep costs no processor time: over a second, far less than what one thread that kept
    // looking would use.
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processCpuSeconds() - before, 0.25);
}

TEST(ThreadPool, TasksBlockedOnLaterTasksGetThreads) {
    // Each shape blocks far more tasks than the core has threads, each on tasks queued after it.
    {
        SCOPED_TRACE("chain: every task waits for the one it queued");
        auto chain = std::make_shared<Chain>();
        auto top = runOnPool([weak = std::weak_ptr<Chain>(chain)] { chainLevel(weak, 1); });
        ASSERT_TRUE(endsInTime(top)) << "deepest level reached: " << chain->deepest;
        EXPECT_NO_THROW(top.get());
        EXPECT_EQ(chain->deepest, blockedTasks);
    }
    {
        SCOPED_TRACE("gate: every task waits until all have started");
        auto gate = std::make_shared<Gate>(blockedTasks);
        std::vector<std::future<void>> gated;
        for (int i = 0; i < gate->count; ++i) {
            gated.push_back(runOnPool([gate] {
                if (!gate->arriveAndWait()) throw std::runtime_error("not all tasks started");
            }));
        }
        for (auto& future : gated) {
            ASSERT_TRUE(endsInTime(future)) << gate->arrived << " tasks started";
            EXPECT_NO_THROW(future.get());
        }
    }
}

TEST(ThreadPool, IdleThreadsGoAndComeBackWhenNeeded) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system pool decides when its idle threads end";
#endif
    // Shorter idle times only make threads come and go more often, so they are left in place.
    lumo::detail::platform::setPoolIdleTimes(100ms, 400ms);
    const auto core = static_cast<int>(poolStats().coreThreads);

    auto gate = std::make_shared<Gate>(core + 4);
    std::vector<std::future<void>> busy;
    for (int i = 0; i < gate->count; ++i) {
        busy.push_back(runOnPool([gate] {
            if (!gate->arriveAndWait()) throw std::runtime_error("not all tasks started");
        }));
    }
    // Past the gate, more threads than the core ran side by side.
    for (auto& future : busy) {
        ASSERT_TRUE(endsInTime(future));
        EXPECT_NO_THROW(future.get());
    }

    EXPECT_TRUE(eventually([&] { return poolStats().threads <= static_cast<std::size_t>(core); }))
        << poolStats().threads << " threads stayed";
    EXPECT_TRUE(eventually([] { return poolStats().threads == 0; }))
        << poolStats().threads << " threads stayed";

    auto again = runOnPool([] {});
    EXPECT_TRUE(endsInTime(again));
}

// A task must not depend on which thread runs it: a pool thread's stack is at least the 8 MiB
// that the main thread has by default, also when the process default for threads is smaller
// (CTest runs this once more under `ulimit -s 1024`).
TEST(ThreadPool, ThreadsHaveAtLeastEightMiBOfStack) {
#if defined(_WIN32)
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "wine gives pool threads the program's stack size, whatever the pool asks";
    }
#endif
    auto size = std::make_shared<std::size_t>(0);
    auto done = runOnPool([size] {
#if defined(_WIN32)
        ULONG_PTR low = 0;
        ULONG_PTR high = 0;
        GetCurrentThreadStackLimits(&low, &high);
        *size = static_cast<std::size_t>(high - low);
#else
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
        (void)pthread_attr_getstacksize(&attributes, size.get());
        pthread_attr_destroy(&attributes);
#endif
    });
    ASSERT_TRUE(endsInTime(done));
    EXPECT_GE(*size, std::size_t{8} << 20);
}
