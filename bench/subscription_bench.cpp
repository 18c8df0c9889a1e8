#include <cstddef>
#include <future>
#include <string>
#include <utility>

#include "comparison.hpp"
#include "lumo/subscription.hpp"

using lumo::json;

namespace {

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
void Anchor_PromiseRoundTrip(benchmark::State& state) {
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
BENCHMARK(Anchor_PromiseRoundTrip);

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

void Anchor_PromiseRoundTrip10KB(benchmark::State& state) {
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
BENCHMARK(Anchor_PromiseRoundTrip10KB);

}  // namespace
