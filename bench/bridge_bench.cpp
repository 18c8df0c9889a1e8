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

// The README's first raw form: the arguments by reference, so the result is a copy.
void Ours_BridgeTextRoundTripSizedByReference(benchmark::State& state, std::size_t bytes) {
    lumo::JsModuleManager::getJsModuleManager()
        ->createModule(moduleName)
        ->addJsonWrappedFunction("echoByReference", [](const json& args) { return args; });
    json request = json::parse(echoRequest(bytes));
    request["funcName"] = "echoByReference";
    const std::string text = request.dump();
    for (auto _ : state) benchmark::DoNotOptimize(lumo::invokeJsFunction(text).dump());
    bench::countItems(state);
}
BENCHMARK_CAPTURE(Ours_BridgeTextRoundTripSizedByReference, 100B, 100);
BENCHMARK_CAPTURE(Ours_BridgeTextRoundTripSizedByReference, 10KB, 10 << 10);
BENCHMARK_CAPTURE(Ours_BridgeTextRoundTripSizedByReference, 1MB, 1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours_BridgeTextRoundTripSizedByReference, 10MB, 10 << 20)
    ->Unit(benchmark::kMillisecond);

// The floors parse through the library's exported parser, the one a request goes through: the
// same compiled code on both sides, where an instantiation in this program ran some 13% more
// instructions than the library's. Then they move the arguments into the envelope, or copy
// them as a function taking them by reference must, and write it.
template <bool copied>
void jsonTextRoundTripSized(benchmark::State& state, std::size_t bytes) {
    const std::string text = echoRequest(bytes);
    for (auto _ : state) {
        json request = lumo::parseRequest(text);
        json envelope(json::value_t::object);
        envelope.emplace("success", true);
        if constexpr (copied) {
            const json& args = request["args"];
            envelope.emplace("result", json(args));
        } else {
            envelope.emplace("result", std::move(request["args"]));
        }
        benchmark::DoNotOptimize(envelope.dump());
    }
    bench::countItems(state);
}

void Anchor_JsonTextRoundTripSized(benchmark::State& state, std::size_t bytes) {
    jsonTextRoundTripSized<false>(state, bytes);
}
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSized, 100B, 100);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSized, 10KB, 10 << 10);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSized, 1MB, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSized, 10MB, 10 << 20)->Unit(benchmark::kMillisecond);

void Anchor_JsonTextRoundTripSizedCopied(benchmark::State& state, std::size_t bytes) {
    jsonTextRoundTripSized<true>(state, bytes);
}
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSizedCopied, 100B, 100);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSizedCopied, 10KB, 10 << 10);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSizedCopied, 1MB, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Anchor_JsonTextRoundTripSizedCopied, 10MB, 10 << 20)
    ->Unit(benchmark::kMillisecond);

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
