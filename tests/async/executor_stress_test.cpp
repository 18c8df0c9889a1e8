// The asynchronous executor under load. Bounded in count and in time; it runs under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "lumo/subscription.hpp"

namespace {

using namespace std::chrono_literals;

// 100,000 small tasks, one in a thousand of which waits for a task queued after it: all run,
// and none deadlocks.
TEST(ExecutorStress, ManySmallTasksSomeBlockingOnLaterOnes) {
    constexpr int tasks = 100000;
    constexpr int blockEvery = 1000;
    // Shared with the tasks: the last of them may still be returning when the test ends.
    struct Progress {
        std::atomic<int> ran{0};
        std::promise<void> allRan;
        void finish() {
            if (++ran == tasks) allRan.set_value();
        }
    };
    auto progress = std::make_shared<Progress>();
    auto allRan = progress->allRan.get_future();
    auto executor = lumo::executor::asynchronous();

    std::shared_ptr<std::promise<void>> gate;
    for (int i = 0; i < tasks; ++i) {
        if (i % blockEvery == 0) {
            gate = std::make_shared<std::promise<void>>();
            executor->run([opened = gate->get_future().share(), progress] {
                opened.wait();
                progress->finish();
            });
        } else if (i % blockEvery == blockEvery - 1) {
            executor->run([gate, progress] {
                gate->set_value();
                progress->finish();
            });
        } else {
            executor->run([progress] { progress->finish(); });
        }
    }
    ASSERT_EQ(allRan.wait_for(120s), std::future_status::ready)
        << progress->ran.load() << " of " << tasks << " ran";
}

}  // namespace
