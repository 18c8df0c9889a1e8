#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comparison.hpp"
#include "lumo/bridge.hpp"
#include "lumo/subscription.hpp"

using lumo::json;

// ---- Allocation counting: on only while a case measures what something pending holds

namespace {

std::atomic<bool> countingAllocations{false};
std::atomic<std::size_t> allocationCount{0};
std::atomic<std::size_t> allocatedBytes{0};

void* allocate(std::size_t size) {
    if (countingAllocations.load(std::memory_order_relaxed)) {
        allocationCount.fetch_add(1, std::memory_order_relaxed);
        allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

// What `make` allocates for one object that it keeps pending, per object, as the counters
// "bytes" and "allocations".
template <class Make>
void measureHeld(benchmark::State& state, Make make) {
    std::size_t count = 0, bytes = 0;
    for (auto _ : state) {
        allocationCount = 0;
        allocatedBytes = 0;
        countingAllocations = true;
        auto held = make();
        countingAllocations = false;
        count += allocationCount;
        bytes += allocatedBytes;
        benchmark::DoNotOptimize(held);
    }
    bench::countItems(state);
    const auto runs = static_cast<double>(state.iterations());
    state.counters["allocations"] = static_cast<double>(count) / runs;
    state.counters["bytes"] = static_cast<double>(bytes) / runs;
}

// Started, with one value handler, and waiting for a value that has not come. The callback is
// kept outside, where a plain pointer reaches it, so that only the subscription is counted.
void Ours_PendingSubscription(benchmark::State& state) {
    using Subscription = lumo::subscription<json>;
    Subscription::ResolveCallback kept;
    measureHeld(state, [&kept] {
        kept = nullptr;
        Subscription pending([slot = &kept](Subscription::ResolveCallback report,
                                            Subscription::Reject) { *slot = std::move(report); });
        pending.then([](const json& value) { benchmark::DoNotOptimize(value); });
        pending.start();
        return pending;
    });
}
BENCHMARK(Ours_PendingSubscription);

void Anchor_PendingSubscriptionPromise(benchmark::State& state) {
    measureHeld(state, [] {
        std::promise<json> promise;
        std::future<json> future = promise.get_future();
        return std::make_pair(std::move(promise), std::move(future));
    });
}
BENCHMARK(Anchor_PendingSubscriptionPromise);

// A call of an asynchronous function through the bridge, started and with one value handler as
// a host adds, while the function's result is pending: the request is made beforehand and the
// function keeps its callback outside, so that only what the call keeps is counted.
void Ours_PendingBridgeEnvelope(benchmark::State& state) {
    using Subscription = lumo::subscription<json>;
    static Subscription::ResolveCallback kept;
    lumo::JsModuleManager::getJsModuleManager()
        ->createModule("benchPending")
        ->addJsonWrappedFunction("later", [](const json&) {
            return Subscription([](Subscription::ResolveCallback report, Subscription::Reject) {
                kept = std::move(report);
            });
        });
    const json request = {{"moduleName", "benchPending"}, {"funcName", "later"}, {"args", {}}};
    measureHeld(state, [&request] {
        kept = nullptr;
        Subscription envelope = lumo::subscriptionToJsFunction(request);
        envelope.then([](const json& value) { benchmark::DoNotOptimize(value); });
        envelope.start();
        return envelope;
    });
    kept = nullptr;
}
BENCHMARK(Ours_PendingBridgeEnvelope);

// Not a measurement: the budget of a pending bridge call, 400 bytes, as a row to compare with.
void Anchor_PendingEnvelopeBudget(benchmark::State& state) {
    for (auto _ : state) benchmark::ClobberMemory();
    bench::countItems(state);
    state.counters["bytes"] = 400;
}
BENCHMARK(Anchor_PendingEnvelopeBudget);

void Ours_SubscriptionRoundTrip(benchmark::State& state) {
    using Subscription = lumo::subscription<json>;
    json received;
    for (auto _ : state) {
        Subscription result(
            [](Subscription::ResolveCallback resolve, Subscription::Reject) { resolve(json(3)); });
        result.then([&received](json value) { received = std::move(value); });
        result.start();
        benchmark::DoNotOptimize(received);
    }
    bench::countItems(state);
}
BENCHMARK(Ours_SubscriptionRoundTrip);

// The least a result that arrives later needs: a shared state, the value and one handler.
void Anchor_SubscriptionPromiseRoundTrip(benchmark::State& state) {
    json received;
    const auto handler = [&received](json value) { received = std::move(value); };
    for (auto _ : state) {
        std::promise<json> promise;
        std::future<json> future = promise.get_future();
        promise.set_value(json(3));
        handler(future.get());
        benchmark::DoNotOptimize(received);
    }
    bench::countItems(state);
}
BENCHMARK(Anchor_SubscriptionPromiseRoundTrip);

// About 10 KB of string members; each round trip makes it afresh, as the work would.
json tenKilobytes() {
    json value(json::value_t::object);
    for (std::size_t index = 0; index < 200; ++index) {
        value.emplace("m" + std::to_string(1000 + index), std::string(42, 'x'));
    }
    return value;
}

// The handler reads the value where it is.
void Ours_SubscriptionRoundTrip10KB(benchmark::State& state) {
    using Subscription = lumo::subscription<json>;
    const json payload = tenKilobytes();
    for (auto _ : state) {
        Subscription result([&payload](Subscription::ResolveCallback resolve,
                                       Subscription::Reject) { resolve(json(payload)); });
        result.then([](const json& value) { benchmark::DoNotOptimize(value.size()); });
        result.start();
    }
    bench::countItems(state);
}
BENCHMARK(Ours_SubscriptionRoundTrip10KB);

void Anchor_SubscriptionPromiseRoundTrip10KB(benchmark::State& state) {
    const json payload = tenKilobytes();
    const auto handler = [](const json& value) { benchmark::DoNotOptimize(value.size()); };
    for (auto _ : state) {
        std::promise<json> promise;
        std::future<json> future = promise.get_future();
        promise.set_value(json(payload));
        handler(future.get());
    }
    bench::countItems(state);
}
BENCHMARK(Anchor_SubscriptionPromiseRoundTrip10KB);

// Subscriptions started on this thread are settled by `Settlers` threads side by side, as pool
// threads settle what one caller started; only the settling is timed.
template <int Settlers>
void Ours_SubscriptionsSettledOnThreads(benchmark::State& state) {
    using Subscription = lumo::subscription<json>;
    constexpr int perSettler = 160000 / Settlers;
    constexpr int total = perSettler * Settlers;
    std::vector<Subscription::ResolveCallback> resolves(total);
    std::vector<Subscription> started;
    started.reserve(total);
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        started.clear();
        for (int index = 0; index < total; ++index) {
            Subscription& pending = started.emplace_back(
                [slot = &resolves[index]](Subscription::ResolveCallback resolve,
                                          Subscription::Reject) { *slot = std::move(resolve); });
            pending.then([](const json& value) { benchmark::DoNotOptimize(value); });
            pending.start();
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> settlers;
        for (int s = 0; s < Settlers; ++s) {
            settlers.emplace_back([&, s] {
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                for (int index = s * perSettler; index < (s + 1) * perSettler; ++index) {
                    Subscription::ResolveCallback resolve = std::move(resolves[index]);
                    resolve(json(index));
                }
            });
        }
        state.ResumeTiming();
        const double cpuBefore = bench::processCpuSeconds();
        go = true;
        for (auto& settler : settlers) settler.join();
        cpu += bench::processCpuSeconds() - cpuBefore;
    }
    bench::countItems(state, total, cpu);
}
BENCHMARK_TEMPLATE(Ours_SubscriptionsSettledOnThreads, 1)->UseRealTime();
BENCHMARK_TEMPLATE(Ours_SubscriptionsSettledOnThreads, 2)->UseRealTime();
BENCHMARK_TEMPLATE(Ours_SubscriptionsSettledOnThreads, 4)->UseRealTime();
BENCHMARK_TEMPLATE(Ours_SubscriptionsSettledOnThreads, 8)->UseRealTime();

}  // namespace
