// The locks of the asynchronous machinery.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace lumo::detail {

// Lets any number of lifecycle operations run side by side and one holder (a _synchronizer)
// exclude them all. A shared hold writes only a per-thread slot, so holders on different threads
// share no cache line; the exclusive side pays instead, by visiting every slot. Hand-written,
// since std::shared_mutex makes every reader write the one lock word.
class LifecycleGate {
public:
    LifecycleGate() = default;
    LifecycleGate(const LifecycleGate&) = delete;
    LifecycleGate& operator=(const LifecycleGate&) = delete;

    // Nests on one thread, also inside an exclusive hold; returns what leaveShared needs, so
    // that leaving finds the thread's record without a second thread-local lookup.
    void* enterShared();
    void leaveShared(void* hold) noexcept;
    // Nests on one thread. Must not be taken inside a shared hold of the same thread.
    void lockExclusive();
    void unlockExclusive() noexcept;

    static constexpr std::size_t slotCount = 64;
    // This thread's slot, in [0, slotCount).
    static std::size_t threadSlot() noexcept;

private:
    struct alignas(64) Slot {
        std::atomic<int> holders{0};
    };

    Slot slots[slotCount];
    std::atomic<bool> closed{false};
    std::mutex exclusive;
};

class SharedLifecycleHold {
public:
    explicit SharedLifecycleHold(LifecycleGate& held) : gate(held), hold(held.enterShared()) {}
    SharedLifecycleHold(const SharedLifecycleHold&) = delete;
    SharedLifecycleHold& operator=(const SharedLifecycleHold&) = delete;
    ~SharedLifecycleHold() { gate.leaveShared(hold); }

private:
    LifecycleGate& gate;
    void* hold;
};

// Lifecycle operations of every subscription hold it shared, a _synchronizer exclusively. So
// do the all-of flags and readers of the installed executors and timer factory.
extern LifecycleGate asyncGate;

// The flags of the all-of combinations, striped by address.
constexpr std::size_t allOfLockCount = 16;
extern std::mutex allOfLocks[allOfLockCount];

// The fields of every timer and the list of timer queues.
extern std::recursive_mutex timerMutex;

}  // namespace lumo::detail
