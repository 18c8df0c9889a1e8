#include <future>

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

}  // namespace
