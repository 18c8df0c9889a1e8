#include <functional>
#include <string>
#include <unordered_map>

#include "comparison.hpp"
#include "lumo/bridge.hpp"

using lumo::json;

namespace {

const std::string sumRequest = R"({"moduleName":"bench","funcName":"sum","args":[1,2]})";
const std::string moduleName = "bench";
const std::string funcName = "sum";

json sum(const json& args) {
    return args[0].get<int>() + args[1].get<int>();
}

void registerSum() {
    lumo::JsModuleManager::getJsModuleManager()
        ->createModule(moduleName)
        ->addJsonWrappedFunction(funcName, sum);
}

void Ours_BridgeTextRoundTrip(benchmark::State& state) {
    registerSum();
    for (auto _ : state) benchmark::DoNotOptimize(lumo::invokeJsFunction(sumRequest).dump());
    bench::countItems(state);
}
BENCHMARK(Ours_BridgeTextRoundTrip);

// The floor: the JSON library alone parses the request and writes the same envelope.
void Anchor_JsonTextRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        const json request = json::parse(sumRequest);
        const json envelope = {{"success", true}, {"result", sum(request["args"])}};
        benchmark::DoNotOptimize(envelope.dump());
    }
    bench::countItems(state);
}
BENCHMARK(Anchor_JsonTextRoundTrip);

void Ours_BridgeDispatch(benchmark::State& state) {
    registerSum();
    auto manager = lumo::JsModuleManager::getJsModuleManager();
    const json args = {1, 2};
    for (auto _ : state) benchmark::DoNotOptimize(manager->invoke(moduleName, funcName, args));
    bench::countItems(state);
}
BENCHMARK(Ours_BridgeDispatch);

void Anchor_HashMapDispatch(benchmark::State& state) {
    using Functions = std::unordered_map<std::string, std::function<json(const json&)>>;
    std::unordered_map<std::string, Functions> modules;
    modules[moduleName][funcName] = sum;
    const json args = {1, 2};
    for (auto _ : state) {
        const Functions& functions = modules.find(moduleName)->second;
        benchmark::DoNotOptimize(functions.find(funcName)->second(args));
    }
    bench::countItems(state);
}
BENCHMARK(Anchor_HashMapDispatch);

}  // namespace
