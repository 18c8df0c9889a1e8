#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "comparison.hpp"
#include "lumo/subscription.hpp"

namespace {

constexpr int taskCount = 100000;

// Counts the tasks down; the last one wakes the benchmark.
class Countdown {
public:
    void reset() { left.store(taskCount); }
    void arrive() {
        if (left.fetch_sub(1) != 1) return;
        std::lock_guard<std::mutex> lock(mutex);
        allDone.notify_all();
    }
    // False when the tasks did not all run within a minute: reported, never waited out.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return allDone.wait_for(lock, std::chrono::minutes(1), [this] { return left == 0; });
    }

private:
    std::atomic<int> left{0};
    std::mutex mutex;
    std::condition_variable allDone;
};

template <class Post>
void runTasks(benchmark::State& state, Post post) {
    Countdown countdown;
    const auto task = [&countdown] { countdown.arrive(); };
    for (auto _ : state) {
        countdown.reset();
        for (int i = 0; i < taskCount; ++i) post(task);
        if (!countdown.wait()) {
            state.SkipWithError("tasks still pending after a minute");
            return;
        }
    }
    bench::countItems(state, taskCount);
}

void Ours_AsyncExecutor(benchmark::State& state) {
    const auto executor = lumo::executor::asynchronous();
    runTasks(state, [&executor](const auto& task) { executor->run(task); });
}
BENCHMARK(Ours_AsyncExecutor)->UseRealTime()->Unit(benchmark::kMillisecond);

// A thread per task; a window of futures keeps the number of threads alive bounded.
void Anchor_StdAsyncPerTask(benchmark::State& state) {
    std::vector<std::future<void>> window(2 * std::max(1u, std::thread::hardware_concurrency()));
    std::size_t next = 0;
    runTasks(state, [&](const auto& task) {
        std::future<void>& slot = window[next++ % window.size()];
        if (slot.valid()) slot.get();
        slot = std::async(std::launch::async, task);
    });
    for (auto& slot : window) {
        if (slot.valid()) slot.get();
    }
}
BENCHMARK(Anchor_StdAsyncPerTask)->UseRealTime()->Unit(benchmark::kMillisecond);

// As many threads as our pool's core.
void Anchor_AsioThreadPool(benchmark::State& state) {
    boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    runTasks(state, [&pool](const auto& task) { boost::asio::post(pool, task); });
    pool.join();
}
BENCHMARK(Anchor_AsioThreadPool)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
