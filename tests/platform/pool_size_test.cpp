// The pool's core fits the processors the process may run on (Linux; on Windows the system's
// pool decides).
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "pool_hooks.hpp"

using lumo::detail::platform::poolStats;

namespace {

constexpr const char* reportVariable = "LUMO_TEST_POOL_CORE_REPORT";

std::vector<int> processorsOfThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
    }
    return processors;
}

bool runThisThreadOn(const std::vector<int>& processors) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : processors) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

// Run again in a child below, with a narrower mask.
TEST(PoolSize, CoreIsNoLargerThanTheProcessorsThisProcessMayRunOn) {
    const std::size_t core = poolStats().coreThreads;
    const std::size_t allowed = processorsOfThisThread().size();
    ASSERT_GT(allowed, 0u);
    // Two at least, so that a task blocked on another does not wait for the watch.
    EXPECT_GE(core, 2u);
    EXPECT_LE(core, std::max<std::size_t>(2, allowed));
    if (const char* report = getenv(reportVariable)) std::ofstream(report) << core;
}

TEST(PoolSize, AProcessStartedOnThreeProcessorsHasACoreOfThree) {
    const std::vector<int> all = processorsOfThisThread();
    if (all.size() < 4) GTEST_SKIP() << "needs four processors to narrow the mask to three";
    const auto scratch = testsupport::makeScratchDirectory("lumo-pool-size-");
    const std::string report = (scratch / "core.txt").string();
    // The child inherits the mask of the thread that starts it.
    ASSERT_TRUE(runThisThreadOn({all[0], all[1], all[2]}));
    setenv(reportVariable, report.c_str(), 1);
    const auto child = testsupport::runThisProgram(
        {"--gtest_filter=PoolSize.CoreIsNoLargerThanTheProcessorsThisProcessMayRunOn"},
        (scratch / "out.txt").string(), (scratch / "err.txt").string(), scratch.string(),
        std::chrono::seconds(60));
    unsetenv(reportVariable);
    ASSERT_TRUE(runThisThreadOn(all));
    ASSERT_TRUE(child.started);
    ASSERT_TRUE(child.endedInTime);
    EXPECT_TRUE(child.exitedWithZero) << "status " << child.status;
    std::string core;
    std::ifstream(report) >> core;
    EXPECT_EQ(core, "3");
}
#endif
