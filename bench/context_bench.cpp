#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comparison.hpp"
#include "lumo/context.hpp"

using lumo::JsCallingContext;
using lumo::json;

namespace {

json identity(const json& value) {
    return value;
}

// One full life of a callable that crosses to the host: registered, rendered as a function
// object, resolved from that object, called, removed.
void callableLife(JsCallingContext& context, const json& argument) {
    const json object = context.addFunction(identity);
    const JsCallingContext::Function function = JsCallingContext::getFunction(object);
    benchmark::DoNotOptimize(function(argument));
    JsCallingContext::removeFunction(object);
}

void Ours_CallingContext(benchmark::State& state) {
    const auto context = std::make_shared<JsCallingContext>();
    const json argument = 3;
    for (auto _ : state) callableLife(*context, argument);
    bench::countItems(state);
}
BENCHMARK(Ours_CallingContext)->UseRealTime();

// Eight threads share one context, as native threads calling back into one host do.
void Ours_CallingContext8Threads(benchmark::State& state) {
    constexpr int threadCount = 8;
    constexpr int livesPerThread = 4000;
    const auto context = std::make_shared<JsCallingContext>();
    const json argument = 3;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < livesPerThread; ++i) callableLife(*context, argument);
            });
        }
        for (auto& thread : threads) thread.join();
    }
    bench::countItems(state, threadCount * livesPerThread);
}
BENCHMARK(Ours_CallingContext8Threads)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same steps with a plain table under a mutex, and a function object of the same shape.
class PlainTable {
public:
    using Function = std::function<json(const json&)>;

    json add(Function function) {
        unsigned id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            id = ++lastId;
            functions.emplace(id, std::move(function));
        }
        return {{"$$type", "function"}, {"id", id}, {"context", name}};
    }
    Function get(const json& object) {
        const auto id = object.at("id").get<unsigned>();
        std::lock_guard<std::mutex> lock(mutex);
        const auto entry = functions.find(id);
        return entry == functions.end() ? Function() : entry->second;
    }
    void remove(const json& object) {
        const auto id = object.at("id").get<unsigned>();
        Function removed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto entry = functions.find(id);
            if (entry == functions.end()) return;
            removed = std::move(entry->second);
            functions.erase(entry);
        }
    }

private:
    const std::string name = "ctxaddr:00007F0000000000";
    std::mutex mutex;
    std::unordered_map<unsigned, Function> functions;
    unsigned lastId = 0;
};

void Anchor_MapUnderMutex(benchmark::State& state) {
    PlainTable table;
    const json argument = 3;
    for (auto _ : state) {
        const json object = table.add(identity);
        const PlainTable::Function function = table.get(object);
        benchmark::DoNotOptimize(function(argument));
        table.remove(object);
    }
    bench::countItems(state);
}
BENCHMARK(Anchor_MapUnderMutex)->UseRealTime();

}  // namespace
