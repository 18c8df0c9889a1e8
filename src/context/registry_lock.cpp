// The registry's lookups and changes, and the back-off of the contexts' table locks.
#include <thread>

#include "context/registry.hpp"
#include "platform/cpu_pause.hpp"

namespace lumo::detail {

namespace {

std::atomic<std::size_t> nextReaderSlot{0};

RegistryReaderSlot& readerSlotOfThisThread() {
    thread_local const std::size_t index =
        nextReaderSlot.fetch_add(1, std::memory_order_relaxed) % registryReaderSlotCount;
    return registryReaderSlots[index];
}

// Waits a few pauses, then yields: the sections waited for are a few table operations long.
void backOff(int& round) {
    if (round < 64) {
        platform::cpuPause();
        ++round;
    } else {
        std::this_thread::yield();
    }
}

}  // namespace

RegistryReader::RegistryReader(std::uintptr_t address) : slot(readerSlotOfThisThread()) {
    const RegistryShard& shard = registryShardOf(address);
    // Sequentially consistent on both sides: either the writer sees this count, or this reader
    // sees the writer's flag and steps back.
    for (int round = 0;; backOff(round)) {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (!shard.writing.load(std::memory_order_seq_cst)) return;
        slot.readers.fetch_sub(1, std::memory_order_release);
        while (shard.writing.load(std::memory_order_acquire)) backOff(round);
    }
}

RegistryWriter::RegistryWriter(std::uintptr_t address) : shard(registryShardOf(address)) {
    shard.writerMutex.lock();
    shard.writing.store(true, std::memory_order_seq_cst);
    // Readers of other parts are waited for too; they never wait for this one, so each slot
    // soon reads zero.
    for (RegistryReaderSlot& slot : registryReaderSlots) {
        for (int round = 0; slot.readers.load(std::memory_order_seq_cst) != 0; backOff(round)) {
        }
    }
}

RegistryWriter::~RegistryWriter() {
    shard.writing.store(false, std::memory_order_release);
    shard.writerMutex.unlock();
}

void TableLock::acquireContended(std::mutex& mutex) {
    // Each try takes the lock's cache line away from the holder, so waiters back off, far: the
    // fewer tries, the sooner the holder is done and the less the lock moves between cores. After
    // some 175 microseconds a waiter sleeps.
    int pauses = 1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        for (int i = 0; i < pauses; ++i) platform::cpuPause();
        if (pauses < 1024) pauses *= 2;
        if (mutex.try_lock()) return;
    }
    mutex.lock();
}

}  // namespace lumo::detail
