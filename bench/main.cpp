// Runs every benchmark, then prints the table of our figures beside the anchors'.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "comparison.hpp"

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    // A shared machine drifts: repetitions of all cases in random turns, and the median of
    // five, keep a case and its anchor under the same conditions. A flag given wins.
    char repetitions[] = "--benchmark_repetitions=5";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    bool repetitionsGiven = false;
    for (char* arg : args) {
        repetitionsGiven = repetitionsGiven || std::strstr(arg, "--benchmark_repetitions") == arg;
    }
    if (!repetitionsGiven) {
        args.insert(args.begin() + 1, {repetitions, interleaving, aggregatesOnly});
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::cout << "\nOn " << std::thread::hardware_concurrency() << " hardware threads:\n\n";
    bench::printTable(std::cout, reporter.nanosecondsPerItem(), reporter.cpuNanosecondsPerItem(),
                      reporter.counters());
    return 0;
}
