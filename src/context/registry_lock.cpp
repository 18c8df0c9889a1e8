// The back-off of the contexts' table locks.
#include "context/registry.hpp"
#include "platform/cpu_pause.hpp"

namespace lumo::detail {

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
