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

struct Comparison {
    enum class Goal {
        TimeAtMost,        // our time per item at most `bound` times the anchor's
        ThroughputAtLeast  // our items per second at least `bound` times the anchor's
    };

    std::string caseName;
    std::string ours;    // benchmark names
    std::string anchor;  // may be one of ours, for a goal against ourselves
    Goal goal;
    double bound;
};

const std::vector<Comparison>& comparisons();

// Prints the usual console output and keeps, per benchmark, the nanoseconds per item: the
// median when repetitions ran, else the one run.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    const std::map<std::string, double>& nanosecondsPerItem() const { return figures; }

private:
    std::map<std::string, double> figures;
};

// One row per comparison whose two benchmarks both ran; false when a goal is missed.
bool printTable(std::ostream& out, const std::map<std::string, double>& nanosecondsPerItem);

}  // namespace bench
