#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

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

// The floor: the JSON library alone parses the request and writes the same envelope, built
// member by member as successResult does.
void Anchor_JsonTextRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        const json request = json::parse(sumRequest);
        json envelope(json::value_t::object);
        envelope.emplace("success", true);
        envelope.emplace("result", sum(request["args"]));
        benchmark::DoNotOptimize(envelope.dump());
    }
    bench::countItems(state);
}
BENCHMARK(Anchor_JsonTextRoundTrip);

// A request whose arguments are an object of string members, about `bytes` long as text.
std::string echoRequest(std::size_t bytes) {
    json args(json::value_t::object);
    std::size_t length = 2;
    for (std::size_t index = 0; length < bytes; ++index) {
        std::string key = "m" + std::to_string(1000000 + index);
        length += key.size() + 48;
        args.emplace(std::move(key), std::string(42, 'x'));
    }
    json request(json::value_t::object);
    request.emplace("moduleName", moduleName);
    request.emplace("funcName", "echo");
    request.emplace("args", std::move(args));
    return request.dump();
}

// Returns its arguments: taken by value, they are moved in and out.
void Ours_BridgeTextRoundTripSized(benchmark::State& state, std::size_t bytes) {
    lumo::JsModuleManager::getJsModuleManager()
        ->createModule(moduleName)
        ->addJsonWrappedFunction("echo", [](json args) { return args; });
    const std::string request = echoRequest(bytes);
    for (auto _ : state) benchmark::DoNotOptimize(lumo::invokeJsFunction(request).dump());
    bench::countItems(state);
}
BENCHMARK_CAPTURE(Ours_BridgeTextRoundTripSized, 100B, 100);
BENCHMARK_CAPTURE(Ours_BridgeTextRoundTripSized, 10KB, 10 << 10);
BENCHMARK_CAPTURE(Ours_BridgeTextRoundTripSized, 1MB, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours_BridgeTextRoundTripSized, 10MB, 10 << 20)->Unit(benchmark::kMillisecond);

// The floor: parse, move the arguments into the envelope, write it.
void Anchor_JsonTextRoundTripSized(benchmark::State& state, std::size_t bytes) {
    const std::string text = echoRequest(bytes);
    for (auto _ : state) {
        json request = json::parse(text);
        json envelope(json::value_t::object);
        envelope.emplace("success", true);
        envelope.emplace("result", std::move(request["args"]));
        benchmark::DoNotOptimize(envelope.dump());
    }
    bench::countItems(state);
}
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSized, 100B, 100);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSized, 10KB, 10 << 10);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSized, 1MB, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSized, 10MB, 10 << 20)->Unit(benchmark::kMillisecond);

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
