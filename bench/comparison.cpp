#include "comparison.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace bench {

const std::vector<Comparison>& comparisons() {
    using Goal = Comparison::Goal;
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
        {"subscription round trip", "Ours_SubscriptionRoundTrip", "Anchor_PromiseRoundTrip",
         Goal::TimeAtMost, 2.0},
        {"subscription round trip, 10 KB", "Ours_SubscriptionRoundTrip10KB",
         "Anchor_PromiseRoundTrip10KB", Goal::TimeAtMost, 1.25},
        {"async executor vs std::async", "Ours_AsyncExecutor", "Anchor_StdAsyncPerTask",
         Goal::ThroughputAtLeast, 10.0},
        {"async executor vs asio pool", "Ours_AsyncExecutor", "Anchor_AsioThreadPool",
         Goal::ThroughputAtLeast, 0.7},
        {"disabled log check", "Ours_DisabledLogCheck", "Anchor_SpdlogShouldLog", Goal::TimeAtMost,
         1.5},
        {"enabled log line", "Ours_EnabledLogLine", "Anchor_SpdlogFileLine",
         Goal::ThroughputAtLeast, 1.0},
        {"function logger, silent", "Ours_SilentFunctionLogger", "Ours_DisabledLogCheck",
         Goal::TimeAtMost, 2.0},
        {"calling context", "Ours_CallingContext", "Anchor_MapUnderMutex", Goal::TimeAtMost, 3.0},
        {"calling context, 8 threads vs 1", "Ours_CallingContext8Threads", "Ours_CallingContext",
         Goal::ThroughputAtLeast, 0.5},
    };
    return table;
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type == Run::RT_Aggregate && !median) continue;
        const auto items = run.counters.find("items_per_second");
        if (items == run.counters.end() || items->second.value <= 0) continue;
        const std::string& name = run.run_name.function_name;
        // A median replaces the single runs it summarises.
        if (median || figures.count(name) == 0 || run.repetitions <= 1) {
            figures[name] = 1e9 / items->second.value;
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

bool printTable(std::ostream& out, const std::map<std::string, double>& nanosecondsPerItem) {
    struct Row {
        std::string cells[6];
    };
    std::vector<Row> rows = {
        {{"case", "ours per item", "anchor per item", "ratio", "goal", "verdict"}}};
    bool allMet = true;
    for (const Comparison& comparison : comparisons()) {
        const auto ours = nanosecondsPerItem.find(comparison.ours);
        const auto anchor = nanosecondsPerItem.find(comparison.anchor);
        if (ours == nanosecondsPerItem.end() || anchor == nanosecondsPerItem.end()) continue;
        const bool time = comparison.goal == Comparison::Goal::TimeAtMost;
        // Time rows compare time, throughput rows items per second.
        const double ratio = time ? ours->second / anchor->second : anchor->second / ours->second;
        const bool met = time ? ratio <= comparison.bound : ratio >= comparison.bound;
        allMet = allMet && met;
        rows.push_back(
            {{comparison.caseName, formatNanoseconds(ours->second),
              formatNanoseconds(anchor->second), formatRatio(ratio),
              std::string(time ? "time <= " : "throughput >= ") + formatRatio(comparison.bound),
              met ? "met" : "MISSED"}});
    }

    std::size_t widths[6] = {};
    for (const Row& row : rows) {
        for (int column = 0; column < 6; ++column) {
            widths[column] = std::max(widths[column], row.cells[column].size());
        }
    }
    const auto line = [&](const Row& row) {
        out << '|';
        for (int column = 0; column < 6; ++column) {
            out << ' ' << row.cells[column]
                << std::string(widths[column] - row.cells[column].size(), ' ') << " |";
        }
        out << '\n';
    };
    line(rows.front());
    out << '|';
    for (const std::size_t width : widths) out << std::string(width + 2, '-') << '|';
    out << '\n';
    for (std::size_t row = 1; row < rows.size(); ++row) line(rows[row]);
    return allMet;
}

}  // namespace bench
