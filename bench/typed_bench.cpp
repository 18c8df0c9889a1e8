// A typed function against the hand-written JSON function that does the same conversions and
// checks.
#include <stdexcept>

#include "comparison.hpp"
#include "lumo/typed.hpp"

using lumo::json;

namespace {

int sum(int a, int b) {
    return a + b;
}

json sumByHand(const json& args) {
    namespace checks = lumo::JSON::__implementation;
    checks::check_arg_is_array(args);
    checks::check_function_args_size(args.size(), 2);
    if (args.size() > 2) throw std::out_of_range("too many arguments");
    return args[0].get<int>() + args[1].get<int>();
}

void Ours_TypedSum(benchmark::State& state) {
    auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("bench_typed");
    module->addTypedFunction("sum", &sum, {"a", "b"});
    const json args = {1, 2};
    for (auto _ : state) benchmark::DoNotOptimize(module->invoke("sum", args));
    bench::countItems(state);
}
BENCHMARK(Ours_TypedSum);

// The same function known at compile time: called directly, as the hand-written one calls its
// conversions.
void Ours_TypedSumFixed(benchmark::State& state) {
    auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("bench_typed");
    module->addTypedFunction<&sum>("sumFixed", {"a", "b"});
    const json args = {1, 2};
    for (auto _ : state) benchmark::DoNotOptimize(module->invoke("sumFixed", args));
    bench::countItems(state);
}
BENCHMARK(Ours_TypedSumFixed);

void Anchor_TypedSumByHand(benchmark::State& state) {
    auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("bench_typed");
    module->addJsonWrappedFunction("sumByHand", sumByHand);
    const json args = {1, 2};
    for (auto _ : state) benchmark::DoNotOptimize(module->invoke("sumByHand", args));
    bench::countItems(state);
}
BENCHMARK(Anchor_TypedSumByHand);

}  // namespace
namespace {

// The same through a lambda, whose addition the compiler can inline as in the hand-written one.
void Ours_TypedSumLambda(benchmark::State& state) {
    auto module = lumo::JsModuleManager::getJsModuleManager()->createModule("bench_typed");
    module->addTypedFunction("sumL", [](int a, int b) { return a + b; });
    const json args = {1, 2};
    for (auto _ : state) benchmark::DoNotOptimize(module->invoke("sumL", args));
    bench::countItems(state);
}
BENCHMARK(Ours_TypedSumLambda);

}  // namespace
