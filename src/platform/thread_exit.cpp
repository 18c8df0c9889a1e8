/*
 * Keeps a list for each thread, whose destructor releases the entries as the thread ends.
 */
#include "platform/thread_exit.hpp"

#include <utility>
#include <vector>

namespace lumo::detail::platform {

namespace {

struct Releases {
    std::vector<std::pair<void*, void (*)(void*)>> pending;
    ~Releases() {
        while (!pending.empty()) {
            const auto last = pending.back();
            // Removed before the call, since a release may register another object, which this
            // loop then reaches.
            pending.pop_back();
            last.second(last.first);
        }
    }
};

}  // namespace

void releaseAtThreadExit(void* object, void (*release)(void*)) {
    thread_local Releases releases;
    releases.pending.emplace_back(object, release);
}

}  // namespace lumo::detail::platform
