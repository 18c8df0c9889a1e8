#include "platform/thread_exit.hpp"

#include <utility>
#include <vector>

#include <windows.h>

namespace lumo::detail::platform {

namespace {

using Releases = std::vector<std::pair<void*, void (*)(void*)>>;

void WINAPI releaseAll(void* data) {
    auto* releases = static_cast<Releases*>(data);
    while (!releases->empty()) {
        const auto last = releases->back();
        releases->pop_back();
        last.second(last.first);
    }
    delete releases;
}

// Fiber-local storage calls back as each thread ends, with no thread notifications. At unload
// the slot is freed, which releases what every thread still holds, so that no callback into
// the unloaded library remains.
class Slot {
public:
    Slot() : index(FlsAlloc(releaseAll)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
    }
    const DWORD index;
};

Slot slot;

}  // namespace

void releaseAtThreadExit(void* object, void (*release)(void*)) {
    auto* releases = static_cast<Releases*>(FlsGetValue(slot.index));
    if (releases == nullptr) {
        releases = new Releases;
        if (slot.index == FLS_OUT_OF_INDEXES || !FlsSetValue(slot.index, releases)) {
            // Nowhere to be told of the thread's end: kept for the life of the process.
            delete releases;
            return;
        }
    }
    releases->emplace_back(object, release);
}

}  // namespace lumo::detail::platform
