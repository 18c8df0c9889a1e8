// Ends the process while pool tasks still run: the pool must let them finish, including the
// tasks they submit and tasks blocked on one another, and then neither crash nor hang.
// Usage: lumo_pool_exit_test return|exit|exit-from-task|exit-holding-locks
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "lumo/log.hpp"
#include "lumo/subscription.hpp"
#include "pool_hooks.hpp"

using lumo::detail::platform::runOnPool;
using namespace std::chrono_literals;

namespace {

constexpr int sleepers = 4;
constexpr int generations = 3;
constexpr int handshakes = 2;
int chainDepth = 0;
std::atomic<int> finished{0};

void report() {
    const int expected = sleepers + generations + handshakes + chainDepth;
    if (++finished == expected) {
        std::printf("all %d tasks finished\n", expected);
        std::fflush(stdout);
    }
}

// Each generation submits the next as it ends, by then the pool is being drained.
void generation(int number) {
    std::this_thread::sleep_for(100ms);
    if (number < generations) runOnPool([number] { generation(number + 1); });
    report();
}

// While the pool drains too, a task submitted runs elsewhere, after runOnPool has returned.
void handshake() {
    std::this_thread::sleep_for(100ms);
    std::promise<void> submitted;
    auto go = submitted.get_future().share();
    runOnPool([go] {
        if (go.wait_for(30s) != std::future_status::ready) {
            std::fprintf(stderr, "the task ran before runOnPool returned\n");
            return;
        }
        report();
    });
    submitted.set_value();
    report();
}

void chainLevel(int level) {
    if (level < chainDepth) {
        auto next = runOnPool([level] { chainLevel(level + 1); });
        if (next.wait_for(30s) != std::future_status::ready) {
            std::fprintf(stderr, "level %d did not end\n", level + 1);
            return;
        }
    }
    report();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s return|exit|exit-from-task|exit-holding-locks\n", argv[0]);
        return 2;
    }
    const char* mode = argv[1];
    // Deeper than the core: the pool has to add threads while it drains.
    chainDepth = static_cast<int>(lumo::detail::platform::poolStats().coreThreads) + 8;

    for (int i = 0; i < sleepers; ++i) {
        runOnPool([] {
            std::this_thread::sleep_for(300ms);
            report();
        });
    }
    runOnPool([] { generation(1); });
    runOnPool(handshake);
    runOnPool([] {
        std::this_thread::sleep_for(150ms);
        chainLevel(1);
    });

    std::printf("tasks started\n");
    std::fflush(stdout);

    if (std::strcmp(mode, "return") == 0) return 0;
    if (std::strcmp(mode, "exit") == 0) std::exit(0);
    if (std::strcmp(mode, "exit-from-task") == 0) {
        runOnPool([] {
            std::this_thread::sleep_for(50ms);
            std::exit(0);
        });
        std::this_thread::sleep_for(60s);
        std::fprintf(stderr, "the process did not end\n");
        return 1;
    }
    if (std::strcmp(mode, "exit-holding-locks") == 0) {
        // Windows alone: a task that never ends would keep Linux waiting, as it should. There
        // the process ends while a task holds the library's locks for good.
        std::promise<void> holding;
        runOnPool([&holding] {
            lumo::__implementation::_synchronizer asynchronousLock;
            lumo::Loggable::Guard outputLock;
            holding.set_value();
            std::this_thread::sleep_for(std::chrono::hours(1));
        });
        if (holding.get_future().wait_for(30s) != std::future_status::ready) return 1;
        std::printf("locks held\n");
        std::fflush(stdout);
        std::exit(0);
    }
    std::fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
}
