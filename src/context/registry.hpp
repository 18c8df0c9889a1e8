// The callable id counter and the registry of live calling contexts. Each context guards its
// own tables with locks of its own (its parts' and JsCallingContext::tableMutex), so that
// contexts used by different threads share no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lumo {
class JsCallingContext;
}  // namespace lumo

namespace lumo::detail {

// Ids of registered callables, shared by every context and both kinds; the first id is 1. Every
// registration in the process writes it, so it has a cache line to itself.
struct alignas(64) CallableIdCounter {
    std::atomic<std::uint32_t> last{0};

    // An increment, never a lock: a registration that returns before another starts has the
    // smaller id, and no two share one until the counter wraps.
    std::uint32_t next() { return last.fetch_add(1, std::memory_order_relaxed) + 1; }
};
extern CallableIdCounter callableIdCounter;

// One part of the registry: the live contexts whose addresses hash here, each with a weak
// reference once one could be taken; its use count tells whether the context is owned, without
// touching the context itself. Lookups only read it, under a RegistryReader; entering and leaving
// take `writerMutex` and wait out the readers, so a context cannot finish leaving, and its
// tables stay, while a lookup that found it works on them.
struct alignas(64) RegistryShard {
    std::mutex writerMutex;
    // Set while a context enters or leaves; readers that see it step back and wait.
    std::atomic<bool> writing{false};
    std::unordered_map<std::uintptr_t, std::weak_ptr<JsCallingContext>> contexts;
};

// Enough parts that the contexts of a handful of threads seldom share one.
inline constexpr std::size_t registryShardCount = 64;
extern RegistryShard registryShards[registryShardCount];

inline RegistryShard& registryShardOf(std::uintptr_t address) {
    constexpr std::uint64_t scatter = 0x9E3779B97F4A7C15u;  // 2^64 divided by the golden ratio
    return registryShards[(static_cast<std::uint64_t>(address) * scatter) >> 58];
}
static_assert(registryShardCount == 64, "the shift above takes six bits");

// Counts of lookups under way, one line per slot, each thread on a slot of its own while there
// are no more threads than slots: a lookup writes only its thread's line, where a shared
// reader-writer lock would have every lookup of a part write that part's line.
struct alignas(64) RegistryReaderSlot {
    std::atomic<std::uint32_t> readers{0};
};
inline constexpr std::size_t registryReaderSlotCount = 64;
extern RegistryReaderSlot registryReaderSlots[registryReaderSlotCount];

// A lookup in the part of `address`: while it lives, no context enters or leaves that part.
// Nothing under it may enter or leave the registry, which would wait for itself.
class RegistryReader {
public:
    explicit RegistryReader(std::uintptr_t address);
    ~RegistryReader() { slot.readers.fetch_sub(1, std::memory_order_release); }
    RegistryReader(const RegistryReader&) = delete;
    RegistryReader& operator=(const RegistryReader&) = delete;

private:
    RegistryReaderSlot& slot;
};

// A context entering or leaving the part of `address`: alone in that part, and after every
// lookup of it that was under way has finished.
class RegistryWriter {
public:
    explicit RegistryWriter(std::uintptr_t address);
    ~RegistryWriter();
    RegistryWriter(const RegistryWriter&) = delete;
    RegistryWriter& operator=(const RegistryWriter&) = delete;

    RegistryShard& shard;
};

// Holds one of a context's table locks for one critical section, a few table operations long: a
// thread that finds it held tries again for a while before it sleeps, since waking a sleeper costs
// far more than the section it waits for.
class TableLock {
public:
    explicit TableLock(std::mutex& tableMutex) : held(tableMutex) {
        if (!held.try_lock()) acquireContended(held);
    }
    ~TableLock() { held.unlock(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    static void acquireContended(std::mutex& mutex);
    std::mutex& held;
};

}  // namespace lumo::detail
