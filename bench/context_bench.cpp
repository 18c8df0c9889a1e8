/*
 * Times one life of a callback, from registration through its JSON form and a call to removal, on
 * JsCallingContext and on a plain map under a mutex. Both sides take the same steps with the same
 * function and argument, so the difference lies in the bookkeeping. Each case counts lives as
 * items, which lets a batch run on several threads compare with a single life per iteration.
 */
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
            // The references hold because every thread is joined before the iteration ends.
            // Starting the threads falls inside the timing, spread over 8 * 4000 = 32000 lives.
            threads.emplace_back([&] {
                for (int i = 0; i < livesPerThread; ++i) callableLife(*context, argument);
            });
        }
        for (auto& thread : threads) thread.join();
    }
    bench::countItems(state, threadCount * livesPerThread);
}
BENCHMARK(Ours_CallingContext8Threads)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same steps with a plain table under a mutex, and a function object of the same shape,
// built member by member as a careful user would.
class PlainTable {
public:
    using Function = std::function<json(const json&)>;

    json add(Function function) {
        unsigned id = 0;
        {
            // Covers the id and the insertion together, so no two threads draw the same id; the
            // first is 1. The JSON object is built after the lock is released.
            std::lock_guard<std::mutex> lock(mutex);
            id = ++lastId;
            functions.emplace(id, std::move(function));
        }
        json object(json::value_t::object);
        object.emplace("$$type", "function");
        object.emplace("context", name);
        object.emplace("id", id);
        return object;
    }
    // Returns a copy, so the caller runs it without holding the lock. An unknown id gives an empty
    // function, and calling that throws std::bad_function_call.
    Function get(const json& object) {
        const auto id = object.at("id").get<unsigned>();
        std::lock_guard<std::mutex> lock(mutex);
        const auto entry = functions.find(id);
        return entry == functions.end() ? Function() : entry->second;
    }
    void remove(const json& object) {
        const auto id = object.at("id").get<unsigned>();
        // Declared outside the locked block so that the callable is destroyed after the mutex is
        // released, as its destructor may run code of its own. An id already removed is ignored.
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

// Mirrors callableLife step for step; a step changed in one has to change in the other, or the two
// are no longer comparable.
void tableLife(PlainTable& table, const json& argument) {
    const json object = table.add(identity);
    const PlainTable::Function function = table.get(object);
    benchmark::DoNotOptimize(function(argument));
    table.remove(object);
}

void Anchor_MapUnderMutex(benchmark::State& state) {
    PlainTable table;
    const json argument = 3;
    for (auto _ : state) tableLife(table, argument);
    bench::countItems(state);
}
BENCHMARK(Anchor_MapUnderMutex)->UseRealTime();

// Each of `threadCount` threads runs its lives on a table of its own, made on that thread, as
// hosts with one environment per thread do. Enough lives that starting the threads is noise.
constexpr int livesPerOwnThread = 10000;

// Life must accept a Table& and a const json&. It is copied into each thread, and the table is
// built there by default construction.
template <class Table, class Life>
void livesOnOwnTables(int threadCount, Life life) {
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([life] {
            Table table;
            const json argument = 3;
            for (int i = 0; i < livesPerOwnThread; ++i) life(table, argument);
        });
    }
    for (auto& thread : threads) thread.join();
}

// Gives the shared context the default construction that livesOnOwnTables needs from a Table.
struct OwnContext {
    std::shared_ptr<JsCallingContext> context = std::make_shared<JsCallingContext>();
};

// The count is a template argument so that it appears in the benchmark's name. The work grows with
// it: 8 threads make 80000 lives per iteration, so with perfect scaling the time per item falls to
// an eighth.
template <int threadCount>
void Ours_ContextPerThread(benchmark::State& state) {
    for (auto _ : state) {
        livesOnOwnTables<OwnContext>(threadCount, [](OwnContext& own, const json& argument) {
            callableLife(*own.context, argument);
        });
    }
    bench::countItems(state, threadCount * livesPerOwnThread);
}

template <int threadCount>
void Anchor_MapPerThread(benchmark::State& state) {
    for (auto _ : state) livesOnOwnTables<PlainTable>(threadCount, tableLife);
    bench::countItems(state, threadCount * livesPerOwnThread);
}

// Wall time is needed, since the benchmark's own thread mostly waits in join and its processor
// time would miss the work.
BENCHMARK_TEMPLATE(Ours_ContextPerThread, 1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Ours_ContextPerThread, 2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Ours_ContextPerThread, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Ours_ContextPerThread, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Anchor_MapPerThread, 1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Anchor_MapPerThread, 2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Anchor_MapPerThread, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Anchor_MapPerThread, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
