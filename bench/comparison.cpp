/*
 * Turns benchmark runs into a table of verdicts against fixed goals. While the benchmarks run, the
 * reporter stores time, processor time and counter figures under each benchmark's name; afterwards
 * printTable walks the list of comparisons, looks both names up in those figures and holds the
 * ratio against the row's bound. The names are the only link between the two halves, so they have
 * to match exactly.
 */
#include "comparison.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace bench {

// The names must equal what the benchmark library records as the function name: a captured case
// appears as name/case, such as Ours_BridgeTextRoundTripSized/100B, and a template instance
// carries its argument, such as Ours_ContextPerThread<8>. Rows print in this order.
const std::vector<Comparison>& comparisons() {
    using Goal = Comparison::Goal;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. A CounterAtMost row needs the sixth value, since its lookup key is made from it.
    static const std::vector<Comparison> table = {
        {"bridge text round trip", "Ours_BridgeTextRoundTrip", "Anchor_JsonTextRoundTrip",
         Goal::TimeAtMost, 1.25},
        {"bridge dispatch", "Ours_BridgeDispatch", "Anchor_HashMapDispatch", Goal::TimeAtMost, 1.5},
        {"bridge text round trip, 100 B", "Ours_BridgeTextRoundTripSized/100B",
         "Anchor_JsonTextRoundTripSized/100B", Goal::TimeAtMost, 1.25},
        {"bridge text round trip, 10 KB", "Ours_BridgeTextRoundTripSized/10KB",
         "Anchor_JsonTextRoundTripSized/10KB", Goal::TimeAtMost, 1.25},
        {"bridge text round trip, 1 MB", "Ours_BridgeTextRoundTripSized/1MB",
         "Anchor_JsonTextRoundTripSized/1MB", Goal::TimeAtMost, 1.1},
        {"bridge text round trip, 10 MB", "Ours_BridgeTextRoundTripSized/10MB",
         "Anchor_JsonTextRoundTripSized/10MB", Goal::TimeAtMost, 1.1},
        {"bridge text round trip, 100 B, by reference",
         "Ours_BridgeTextRoundTripSizedByReference/100B",
         "Anchor_JsonTextRoundTripSizedCopied/100B", Goal::TimeAtMost, 1.25},
        {"bridge text round trip, 10 KB, by reference",
         "Ours_BridgeTextRoundTripSizedByReference/10KB",
         "Anchor_JsonTextRoundTripSizedCopied/10KB", Goal::TimeAtMost, 1.25},
        {"bridge text round trip, 1 MB, by reference",
         "Ours_BridgeTextRoundTripSizedByReference/1MB", "Anchor_JsonTextRoundTripSizedCopied/1MB",
         Goal::TimeAtMost, 1.1},
        {"bridge text round trip, 10 MB, by reference",
         "Ours_BridgeTextRoundTripSizedByReference/10MB",
         "Anchor_JsonTextRoundTripSizedCopied/10MB", Goal::TimeAtMost, 1.1},
        {"subscription round trip", "Ours_SubscriptionRoundTrip",
         "Anchor_SubscriptionPromiseRoundTrip", Goal::TimeAtMost, 1.5},
        {"subscription round trip, 10 KB", "Ours_SubscriptionRoundTrip10KB",
         "Anchor_SubscriptionPromiseRoundTrip10KB", Goal::TimeAtMost, 1.25},
        {"subscriptions settled on 2 threads vs 1", "Ours_SubscriptionsSettledOnThreads<2>",
         "Ours_SubscriptionsSettledOnThreads<1>", Goal::ThroughputAtLeast, 1.0},
        {"subscriptions settled on 4 threads vs 1", "Ours_SubscriptionsSettledOnThreads<4>",
         "Ours_SubscriptionsSettledOnThreads<1>", Goal::ThroughputAtLeast, 1.0},
        {"subscriptions settled on 8 threads vs 1", "Ours_SubscriptionsSettledOnThreads<8>",
         "Ours_SubscriptionsSettledOnThreads<1>", Goal::ThroughputAtLeast, 4.0},
        {"pending subscription<json>, bytes", "Ours_PendingSubscription",
         "Anchor_PendingSubscriptionPromise", Goal::CounterAtMost, 2.0, "bytes"},
        {"pending subscription<json>, allocations", "Ours_PendingSubscription",
         "Anchor_PendingSubscriptionPromise", Goal::CounterAtMost, 2.0, "allocations"},
        {"pending bridge call, bytes against 400", "Ours_PendingBridgeEnvelope",
         "Anchor_PendingEnvelopeBudget", Goal::CounterAtMost, 1.0, "bytes"},
        {"async executor vs std::async", "Ours_AsyncExecutor", "Anchor_ExecutorStdAsyncPerTask",
         Goal::ThroughputAtLeast, 10.0},
        {"async executor vs asio pool, as many threads", "Ours_AsyncExecutor",
         "Anchor_ExecutorAsioThreadPool", Goal::ThroughputAtLeast, 0.7},
        {"async executor vs asio pool, 1 thread", "Ours_AsyncExecutor",
         "Anchor_ExecutorAsioOneThread", Goal::ThroughputAtLeast, 0.7},
        {"async executor cpu vs asio pool, 1 thread", "Ours_AsyncExecutor",
         "Anchor_ExecutorAsioOneThread", Goal::CpuAtMost, 1.5},
        {"isolated call cpu vs asio pool, 1 thread", "Ours_IsolatedCall",
         "Anchor_AsioOneThreadIsolatedCall", Goal::CpuAtMost, 1.0},
        {"async executor, 2 submitters vs 1", "Ours_AsyncExecutor2Submitters", "Ours_AsyncExecutor",
         Goal::ThroughputAtLeast, 1.0},
        {"async executor, 4 submitters vs 1", "Ours_AsyncExecutor4Submitters", "Ours_AsyncExecutor",
         Goal::ThroughputAtLeast, 1.0},
        {"async executor, 8 submitters vs 1", "Ours_AsyncExecutor8Submitters", "Ours_AsyncExecutor",
         Goal::ThroughputAtLeast, 3.0},
        {"disabled log check", "Ours_DisabledLogCheck", "Anchor_SpdlogShouldLog", Goal::TimeAtMost,
         1.5},
        {"enabled log line", "Ours_EnabledLogLine", "Anchor_SpdlogFileLine",
         Goal::ThroughputAtLeast, 1.0},
        {"function logger, silent", "Ours_SilentFunctionLogger", "Ours_DisabledLogCheck",
         Goal::TimeAtMost, 2.0},
        {"calling context", "Ours_CallingContext", "Anchor_MapUnderMutex", Goal::TimeAtMost, 3.0},
        {"calling context, shared, 8 threads vs 1", "Ours_CallingContext8Threads",
         "Ours_CallingContext", Goal::ThroughputAtLeast, 1.0},
        {"context per thread, 1 thread", "Ours_ContextPerThread<1>", "Anchor_MapPerThread<1>",
         Goal::TimeAtMost, 3.0},
        {"context per thread, 2 threads", "Ours_ContextPerThread<2>", "Anchor_MapPerThread<2>",
         Goal::TimeAtMost, 3.0},
        {"context per thread, 4 threads", "Ours_ContextPerThread<4>", "Anchor_MapPerThread<4>",
         Goal::TimeAtMost, 3.0},
        {"context per thread, 8 threads", "Ours_ContextPerThread<8>", "Anchor_MapPerThread<8>",
         Goal::TimeAtMost, 3.0},
        {"context per thread, 8 threads vs 1", "Ours_ContextPerThread<8>",
         "Ours_ContextPerThread<1>", Goal::ThroughputAtLeast, 5.0},
        {"typed sum vs the same by hand", "Ours_TypedSum", "Anchor_TypedSumByHand",
         Goal::TimeAtMost, 1.1},
        {"typed sum known at compile time vs by hand", "Ours_TypedSumFixed",
         "Anchor_TypedSumByHand", Goal::TimeAtMost, 1.1},
    };
    return table;
}

namespace {

// Shared by countItems, which writes the counter, and ReportRuns, which reads it back. It holds
// seconds per item, not nanoseconds.
constexpr const char* cpuCounter = "cpu_per_item";

}  // namespace

// Joins the two into one flat key, for example Ours_PendingSubscription:bytes. ReportRuns stores
// with it and printTable searches with it, so both have to go through this function.
std::string counterKey(const std::string& benchmark, const std::string& counter) {
    return benchmark + ":" + counter;
}

// Only the difference between two calls is of use: the clock counts from the start of the process,
// setup included.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void countItems(benchmark::State& state, std::int64_t perIteration, double cpuSeconds) {
    countItems(state, perIteration);
    const auto items = static_cast<double>(state.iterations() * perIteration);
    // Without items this would divide by zero, so the counter is then left out. Otherwise 0.5 s
    // over 10 iterations of 100000 items gives 5e-7 s per item, stored as a plain value that the
    // library does not scale.
    if (items > 0) state.counters[cpuCounter] = benchmark::Counter(cpuSeconds / items);
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        // With repetitions the library also reports aggregates such as the mean and standard
        // deviation. Only the median is kept for the table, so the others must not overwrite it.
        if (run.run_type == Run::RT_Aggregate && !median) continue;
        const auto items = run.counters.find("items_per_second");
        // A run without an item rate gets no figure at all, which also keeps its processor time
        // and counters out of the table. The check on the value protects the division below.
        if (items == run.counters.end() || items->second.value <= 0) continue;
        // The bare function name leaves out suffixes such as /real_time, which the names in
        // comparisons() do not carry.
        const std::string& name = run.run_name.function_name;
        // A median replaces the single runs it summarises.
        if (median || figures.count(name) == 0 || run.repetitions <= 1) {
            // A rate of 2e7 items per second becomes 50 ns per item. With three repetitions at 50,
            // 70 and 60 ns, the first run stores 50, the next two are passed over because the name
            // is already there, and the median then puts 60 in its place.
            figures[name] = 1e9 / items->second.value;
            const auto cpu = run.counters.find(cpuCounter);
            // Seconds become nanoseconds here, the unit of the other time figures. A CpuAtMost row
            // needs this entry on both of its sides.
            if (cpu != run.counters.end()) cpuFigures[name] = cpu->second.value * 1e9;
            // A counter named in a CounterAtMost row must be in this list too, or its figure is
            // never stored and the row is dropped.
            for (const char* counter : {"bytes", "allocations"}) {
                const auto found = run.counters.find(counter);
                if (found != run.counters.end()) {
                    counterFigures[counterKey(name, counter)] = found->second.value;
                }
            }
        }
    }
}

namespace {

std::string formatNanoseconds(double ns) {
    char text[32];
    if (ns >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    } else if (ns >= 1e3) {
        std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    } else if (ns >= 10) {
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    } else {
        std::snprintf(text, sizeof text, "%.2f ns", ns);
    }
    return text;
}

std::string formatRatio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
}

}  // namespace

// Collects all rows as text before printing, since the column widths depend on the longest cell.
// With no comparable pair it prints the header alone and returns true.
bool printTable(std::ostream& out, const Figures& nanosecondsPerItem,
                const Figures& cpuNanosecondsPerItem, const Figures& counters) {
    constexpr int columns = 8;
    struct Row {
        std::string cells[columns];
    };
    std::vector<Row> rows = {{{"case", "ours per item", "ours cpu per item", "anchor per item",
                               "anchor cpu per item", "ratio", "goal", "verdict"}}};
    const auto cpuCell = [&](const std::string& name) -> std::string {
        const auto cpu = cpuNanosecondsPerItem.find(name);
        return cpu == cpuNanosecondsPerItem.end() ? "-" : formatNanoseconds(cpu->second);
    };
    bool allMet = true;
    for (const Comparison& comparison : comparisons()) {
        const auto ours = nanosecondsPerItem.find(comparison.ours);
        const auto anchor = nanosecondsPerItem.find(comparison.anchor);
        // When only some benchmarks ran, the other rows vanish without counting as missed. Counter
        // and processor time rows pass through here as well, so their benchmarks need an item rate
        // too.
        if (ours == nanosecondsPerItem.end() || anchor == nanosecondsPerItem.end()) continue;
        double ratio = 0;
        std::string goal;
        bool met = false;
        std::string oursCell = formatNanoseconds(ours->second);
        std::string anchorCell = formatNanoseconds(anchor->second);
        switch (comparison.goal) {
            case Comparison::Goal::TimeAtMost:
                ratio = ours->second / anchor->second;
                met = ratio <= comparison.bound;
                goal = "time <= ";
                break;
            case Comparison::Goal::ThroughputAtLeast:
                // Turned the other way round because the figures are times per item, the inverse
                // of throughput: 80 ns for the anchor and 20 ns for ours give 4, four times the
                // anchor's throughput.
                ratio = anchor->second / ours->second;
                met = ratio >= comparison.bound;
                goal = "throughput >= ";
                break;
            case Comparison::Goal::CpuAtMost: {
                const auto oursCpu = cpuNanosecondsPerItem.find(comparison.ours);
                const auto anchorCpu = cpuNanosecondsPerItem.find(comparison.anchor);
                if (oursCpu == cpuNanosecondsPerItem.end() ||
                    anchorCpu == cpuNanosecondsPerItem.end()) {
                    // Inside the switch, continue goes on to the next comparison. A break here
                    // would push a row with a ratio of 0 and a missed goal.
                    continue;
                }
                ratio = oursCpu->second / anchorCpu->second;
                met = ratio <= comparison.bound;
                goal = "cpu <= ";
                break;
            }
            case Comparison::Goal::CounterAtMost: {
                const auto oursCount =
                    counters.find(counterKey(comparison.ours, comparison.counter));
                const auto anchorCount =
                    counters.find(counterKey(comparison.anchor, comparison.counter));
                if (oursCount == counters.end() || anchorCount == counters.end()) continue;
                ratio = oursCount->second / anchorCount->second;
                met = ratio <= comparison.bound;
                goal = comparison.counter + " <= ";
                char text[48];
                // For these rows the counts take the place of the times in the two cells.
                std::snprintf(text, sizeof text, "%.1f %s", oursCount->second,
                              comparison.counter.c_str());
                oursCell = text;
                std::snprintf(text, sizeof text, "%.1f %s", anchorCount->second,
                              comparison.counter.c_str());
                anchorCell = text;
                break;
            }
        }
        // One miss settles the result, yet the loop goes on so that the later rows are still
        // shown.
        allMet = allMet && met;
        rows.push_back({{comparison.caseName, oursCell, cpuCell(comparison.ours), anchorCell,
                         cpuCell(comparison.anchor), formatRatio(ratio),
                         goal + formatRatio(comparison.bound), met ? "met" : "MISSED"}});
    }

    std::size_t widths[columns] = {};
    for (const Row& row : rows) {
        for (int column = 0; column < columns; ++column) {
            // The header takes part as well. Since each width is the longest cell of its column,
            // the unsigned subtraction that computes the padding below cannot wrap around.
            widths[column] = std::max(widths[column], row.cells[column].size());
        }
    }
    const auto line = [&](const Row& row) {
        out << '|';
        for (int column = 0; column < columns; ++column) {
            out << ' ' << row.cells[column]
                << std::string(widths[column] - row.cells[column].size(), ' ') << " |";
        }
        out << '\n';
    };
    line(rows.front());
    out << '|';
    // The 2 covers the space on each side of a cell: a column 7 wide gets 9 dashes between its
    // bars.
    for (const std::size_t width : widths) out << std::string(width + 2, '-') << '|';
    out << '\n';
    for (std::size_t row = 1; row < rows.size(); ++row) line(rows[row]);
    return allMet;
}

}  // namespace bench
