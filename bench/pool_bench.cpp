#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "comparison.hpp"
#include "lumo/subscription.hpp"

namespace {

// Long enough after each call that the pool's thread has stopped looking for more work and
// sleeps: each call pays for waking it, its search after the task and going back to sleep.
constexpr auto pause = std::chrono::milliseconds(2);

template <class Post>
void isolatedCalls(benchmark::State& state, Post post) {
    const double cpuBefore = bench::processCpuSeconds();
    for (auto _ : state) {
        std::promise<void> done;
        std::future<void> ran = done.get_future();
        post([&done] { done.set_value(); });
        if (ran.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            state.SkipWithError("the call did not run within a minute");
            return;
        }
        std::this_thread::sleep_for(pause);
    }
    bench::countItems(state, 1, bench::processCpuSeconds() - cpuBefore);
}

// The executor fetched per call, as callers do.
void Ours_IsolatedCall(benchmark::State& state) {
    isolatedCalls(state, [](auto task) { lumo::executor::asynchronous()->run(task); });
}
BENCHMARK(Ours_IsolatedCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Anchor_AsioOneThreadIsolatedCall(benchmark::State& state) {
    boost::asio::thread_pool pool(1);
    isolatedCalls(state, [&pool](auto task) { boost::asio::post(pool, task); });
    pool.join();
}
BENCHMARK(Anchor_AsioOneThreadIsolatedCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
