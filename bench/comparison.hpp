// The table the benchmarks exist for: each of our cases beside its anchor, from one run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Every benchmark counts what it does in items, so that cases which do a batch per iteration
// compare per item with those that do one.
inline void countItems(benchmark::State& state, std::int64_t perIteration = 1) {
    state.SetItemsProcessed(state.iterations() * perIteration);
}

// Processor time of every thread of the process so far, in seconds.
double processCpuSeconds();

// As above, and the processor time of all threads per item: `cpuSeconds` is what
// processCpuSeconds() grew by over the measured loop. Cases that run work on other threads
// report it, since wall time alone does not show how many cores they kept busy.
void countItems(benchmark::State& state, std::int64_t perIteration, double cpuSeconds);

struct Comparison {
    enum class Goal {
        TimeAtMost,         // our time per item at most `bound` times the anchor's
        ThroughputAtLeast,  // our items per second at least `bound` times the anchor's
        CpuAtMost,          // our processor time per item at most `bound` times the anchor's
        CounterAtMost       // our figure of `counter` at most `bound` times the anchor's
    };

    std::string caseName;
    std::string ours;    // benchmark names
    std::string anchor;  // may be one of ours, for a goal against ourselves
    Goal goal;
    double bound;
    std::string counter = {};  // for CounterAtMost: "bytes" or "allocations"
};

const std::vector<Comparison>& comparisons();

// Per benchmark, nanoseconds per item: the median when repetitions ran, else the one run.
using Figures = std::map<std::string, double>;

// Per benchmark and counter ("name:counter"), the counters that CounterAtMost compares.
std::string counterKey(const std::string& benchmark, const std::string& counter);

// Prints the usual console output and keeps, per benchmark, the wall time per item and, for
// those that report it, the processor time per item.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    const Figures& nanosecondsPerItem() const { return figures; }
    const Figures& cpuNanosecondsPerItem() const { return cpuFigures; }
    const Figures& counters() const { return counterFigures; }

private:
    Figures figures;
    Figures cpuFigures;
    Figures counterFigures;
};

// One row per comparison whose two benchmarks both ran; false when a goal is missed. A
// processor time that a benchmark does not report shows as "-".
bool printTable(std::ostream& out, const Figures& nanosecondsPerItem,
                const Figures& cpuNanosecondsPerItem = {}, const Figures& counters = {});

}  // namespace bench
