#include <benchmark/benchmark.h>

#include <string>

#include "lumo/bridge.hpp"

using lumo::json;

namespace {

const std::string sumRequest = R"({"moduleName":"bench","funcName":"sum","args":[1,2]})";

void registerSum() {
    lumo::JsModuleManager::getJsModuleManager()->createModule("bench")->addJsonWrappedFunction(
        "sum", [](const json& args) -> json { return args[0].get<int>() + args[1].get<int>(); });
}

void BridgeTextRoundTrip(benchmark::State& state) {
    registerSum();
    for (auto _ : state) benchmark::DoNotOptimize(lumo::invokeJsFunction(sumRequest).dump());
}
BENCHMARK(BridgeTextRoundTrip);

// The floor: what the JSON library alone needs to parse the request and write the envelope.
void JsonOnlyRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        json request = json::parse(sumRequest);
        const json& args = request["args"];
        json envelope = {{"success", true}, {"result", args[0].get<int>() + args[1].get<int>()}};
        benchmark::DoNotOptimize(envelope.dump());
    }
}
BENCHMARK(JsonOnlyRoundTrip);

void BridgeDispatch(benchmark::State& state) {
    registerSum();
    auto manager = lumo::JsModuleManager::getJsModuleManager();
    const json args = {1, 2};
    for (auto _ : state) benchmark::DoNotOptimize(manager->invoke("bench", "sum", args));
}
BENCHMARK(BridgeDispatch);

}  // namespace
