#include <chrono>
#include <cstdint>
#include <thread>

#include "async/async_mutex.hpp"
#include "lumo/subscription.hpp"

namespace lumo {

namespace detail {

namespace {

// Constant-initialised, so reaching it costs no guard.
struct ThreadHolds {
    int shared = 0;
    int exclusive = 0;
    unsigned slot = ~0u;
};
thread_local ThreadHolds holds;

std::atomic<unsigned> nextSlot{0};

// Yields while the wait is short; then sleeps a little, so that a holder that lost its core to
// a busy machine gets one back instead of competing with spinners.
class Backoff {
public:
    void pause() {
        if (++rounds < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

private:
    int rounds = 0;
};

}  // namespace

std::size_t LifecycleGate::threadSlot() noexcept {
    ThreadHolds& mine = holds;
    if (mine.slot == ~0u) mine.slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % slotCount;
    return mine.slot;
}

// The hold is the thread's record, its lowest bit set when this hold entered the slot.
void* LifecycleGate::enterShared() {
    ThreadHolds& mine = holds;
    // An exclusive hold already keeps everyone else out, and an outer shared hold is in.
    if (mine.exclusive > 0 || mine.shared > 0) {
        ++mine.shared;
        return &mine;
    }
    if (mine.slot == ~0u) mine.slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % slotCount;
    std::atomic<int>& slot = slots[mine.slot].holders;
    for (;;) {
        slot.fetch_add(1, std::memory_order_seq_cst);
        if (!closed.load(std::memory_order_seq_cst)) break;
        slot.fetch_sub(1, std::memory_order_release);
        // Blocks while an exclusive holder is in, instead of spinning for as long.
        std::lock_guard<std::mutex> wait(exclusive);
    }
    ++mine.shared;
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(&mine) | 1u);
}

void LifecycleGate::leaveShared(void* hold) noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(hold);
    ThreadHolds& mine = *reinterpret_cast<ThreadHolds*>(bits & ~std::uintptr_t(1));
    --mine.shared;
    if (bits & 1u) slots[mine.slot].holders.fetch_sub(1, std::memory_order_release);
}

void LifecycleGate::lockExclusive() {
    ThreadHolds& mine = holds;
    if (mine.exclusive++ > 0) return;
    exclusive.lock();
    closed.store(true, std::memory_order_seq_cst);
    Backoff backoff;
    for (Slot& slot : slots) {
        // Shared holds last a few stores each.
        while (slot.holders.load(std::memory_order_seq_cst) != 0) backoff.pause();
    }
}

void LifecycleGate::unlockExclusive() noexcept {
    if (--holds.exclusive > 0) return;
    closed.store(false, std::memory_order_seq_cst);
    exclusive.unlock();
}

}  // namespace detail

namespace __implementation {

_synchronizer::_synchronizer() {
    detail::asyncGate.lockExclusive();
}

_synchronizer& _synchronizer::operator=(const _synchronizer&) {
    return *this;
}

_synchronizer::~_synchronizer() {
    detail::asyncGate.unlockExclusive();
}

void* _state_latch::lock() const {
    void* hold = detail::asyncGate.enterShared();
    detail::Backoff backoff;
    while (held.exchange(true, std::memory_order_acquire)) {
        while (held.load(std::memory_order_relaxed)) backoff.pause();
    }
    return hold;
}

void _state_latch::unlock(void* hold) const noexcept {
    held.store(false, std::memory_order_release);
    detail::asyncGate.leaveShared(hold);
}

}  // namespace __implementation

}  // namespace lumo
