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

// Posts the tasks from `submitters` threads side by side, the benchmark's own among them, and
// waits until all have run. The processor time covers every thread, the pool's included.
template <class Post>
void runTasks(benchmark::State& state, Post post, int submitters = 1) {
    Countdown countdown;
    const auto task = [&countdown] { countdown.arrive(); };
    const auto postShare = [&](int share) {
        for (int i = 0; i < share; ++i) post(task);
    };
    const double cpuBefore = bench::processCpuSeconds();
    for (auto _ : state) {
        countdown.reset();
        std::vector<std::thread> others;
        for (int s = 1; s < submitters; ++s) others.emplace_back(postShare, taskCount / submitters);
        postShare(taskCount - (submitters - 1) * (taskCount / submitters));
        for (auto& other : others) other.join();
        if (!countdown.wait()) {
            state.SkipWithError("tasks still pending after a minute");
            return;
        }
    }
    bench::countItems(state, taskCount, bench::processCpuSeconds() - cpuBefore);
}

// Fetches the executor per submission, as callers do.
void oursFrom(benchmark::State& state, int submitters) {
    runTasks(
        state, [](const auto& task) { lumo::executor::asynchronous()->run(task); }, submitters);
}

void Ours_AsyncExecutor(benchmark::State& state) {
    oursFrom(state, 1);
}
BENCHMARK(Ours_AsyncExecutor)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same tasks from several threads at once; named apart, since the table finds rows by name.
void Ours_AsyncExecutor2Submitters(benchmark::State& state) {
    oursFrom(state, 2);
}
BENCHMARK(Ours_AsyncExecutor2Submitters)->UseRealTime()->Unit(benchmark::kMillisecond);

void Ours_AsyncExecutor4Submitters(benchmark::State& state) {
    oursFrom(state, 4);
}
BENCHMARK(Ours_AsyncExecutor4Submitters)->UseRealTime()->Unit(benchmark::kMillisecond);

void Ours_AsyncExecutor8Submitters(benchmark::State& state) {
    oursFrom(state, 8);
}
BENCHMARK(Ours_AsyncExecutor8Submitters)->UseRealTime()->Unit(benchmark::kMillisecond);

// A thread per task; a window of futures keeps the number of threads alive bounded.
void Anchor_ExecutorStdAsyncPerTask(benchmark::State& state) {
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
BENCHMARK(Anchor_ExecutorStdAsyncPerTask)->UseRealTime()->Unit(benchmark::kMillisecond);

void asioWith(benchmark::State& state, unsigned threads) {
    boost::asio::thread_pool pool(threads);
    runTasks(state, [&pool](const auto& task) { boost::asio::post(pool, task); });
    pool.join();
}

// As many threads as our pool's core: each post wakes one of them.
void Anchor_ExecutorAsioThreadPool(benchmark::State& state) {
    asioWith(state, std::max(2u, std::thread::hardware_concurrency()));
}
BENCHMARK(Anchor_ExecutorAsioThreadPool)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a user who knows the tasks are short would pick: one thread, rarely woken.
void Anchor_ExecutorAsioOneThread(benchmark::State& state) {
    asioWith(state, 1);
}
BENCHMARK(Anchor_ExecutorAsioOneThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
