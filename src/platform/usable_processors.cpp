/*
 * Counts the processors the process can use by starting from the scheduler's affinity mask and
 * lowering that count to the tightest CPU quota found in its control groups. Each line of the
 * process's group list leads to a walk from that group up to the mount, reading the version 2 or
 * version 1 quota files on the way. A file that is missing or can't be parsed counts as no limit,
 * so failures never lower the result.
 */
#include "platform/usable_processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace lumo::detail::platform {

namespace {

std::optional<std::size_t> affinityCount() {
    // Large enough for the biggest machines; a smaller mask than the kernel's fails.
    constexpr std::size_t maxProcessors = 8192;
    cpu_set_t* set = CPU_ALLOC(maxProcessors);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(maxProcessors);
    std::optional<std::size_t> count;
    // Pid 0 means the calling thread. On failure the count stays empty, and the caller falls back
    // to the hardware's count.
    if (sched_getaffinity(0, size, set) == 0) count = CPU_COUNT_S(size, set);
    CPU_FREE(set);
    return count;
}

std::optional<std::string> firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) return std::nullopt;
    return line;
}

// Processors' worth of `quota` microseconds per `period`, rounded up; none when unlimited.
std::optional<std::size_t> processorsOf(double quota, double period) {
    // Version 1 writes a quota of -1 for no limit, which ends here too. Otherwise 150000 per
    // 100000 gives 1.5, so 2, and 50000 per 100000 gives 1.
    if (!(quota > 0) || !(period > 0)) return std::nullopt;
    return static_cast<std::size_t>(std::max(1.0, std::ceil(quota / period)));
}

// The tightest cap of `group` and its ancestors below `root`, reading `limitOf` in each.
template <class LimitOf>
std::optional<std::size_t> tightestUpTo(const std::string& root, std::string group,
                                        LimitOf limitOf) {
    std::optional<std::size_t> tightest;
    for (;;) {
        // An ancestor's cap binds its descendants too, so the walk doesn't stop at the first
        // limit. For "/a/b" it reads root + "/a/b", root + "/a" and then root itself.
        if (const auto limit = limitOf(root + group)) {
            tightest = tightest ? std::min(*tightest, *limit) : *limit;
        }
        if (group.empty() || group == "/") break;
        const auto slash = group.find_last_of('/');
        group = slash == std::string::npos ? std::string() : group.substr(0, slash);
    }
    return tightest;
}

// "max 100000" or "200000 100000".
std::optional<std::size_t> cgroup2Limit(const std::string& directory) {
    const auto line = firstLine(directory + "/cpu.max");
    if (!line) return std::nullopt;
    std::istringstream fields(*line);
    std::string quota;
    double period = 0;
    if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
    try {
        return processorsOf(std::stod(quota), period);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::size_t> cgroup1Limit(const std::string& directory) {
    const auto quota = firstLine(directory + "/cpu.cfs_quota_us");
    const auto period = firstLine(directory + "/cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    try {
        return processorsOf(std::stod(*quota), std::stod(*period));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Lines of /proc/self/cgroup: "0::/path" for version 2, "3:cpu,cpuacct:/path" for version 1.
std::optional<std::size_t> cgroupLimit() {
    std::ifstream groups("/proc/self/cgroup");
    std::optional<std::size_t> tightest;
    const auto tighten = [&](std::optional<std::size_t> limit) {
        if (limit) tightest = tightest ? std::min(*tightest, *limit) : *limit;
    };
    for (std::string line; std::getline(groups, line);) {
        const auto first = line.find(':');
        // Passing npos on keeps first + 1 from wrapping to 0. In "3:cpu,cpuacct:/path" the colons
        // are at 1 and 13; later colons stay in the group's path.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (controllers.empty()) {
            tighten(tightestUpTo("/sys/fs/cgroup", group, cgroup2Limit));
            continue;
        }
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name != "cpu") continue;
            // The mount's name varies between systems. Directories that don't exist give no limit,
            // and reading one hierarchy under two names is harmless, since only the minimum is
            // kept.
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct",
                                      "/sys/fs/cgroup/cpuacct,cpu"}) {
                tighten(tightestUpTo(mount, group, cgroup1Limit));
            }
        }
    }
    return tightest;
}

}  // namespace

std::size_t usableProcessors() {
    std::size_t count = affinityCount().value_or(std::thread::hardware_concurrency());
    if (const auto limit = cgroupLimit()) count = std::min(count, *limit);
    // hardware_concurrency may return 0 when it can't tell.
    return std::max<std::size_t>(1, count);
}

}  // namespace lumo::detail::platform
