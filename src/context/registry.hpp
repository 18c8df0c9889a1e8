// The registry of live calling contexts and the lock that guards it, the callable id counter
// and the tables of every context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lumo {
class JsCallingContext;
}  // namespace lumo

namespace lumo::detail {

// The registry lock, and beside it on its cache line the counter, which a registration then
// finds where the lock is.
struct alignas(64) RegistryLockAndCounter {
    std::mutex mutex;
    // Ids of registered callables, shared by every context and both kinds; the first id is 1.
    std::uint32_t callableIdCounter = 0;
};
extern RegistryLockAndCounter registryLockAndCounter;

// Holds the registry lock for one critical section, a few table operations long: a thread that
// finds it held tries again for a while before it sleeps, since waking a sleeper costs far more
// than the section it waits for.
class RegistryLock {
public:
    RegistryLock() {
        if (!registryLockAndCounter.mutex.try_lock()) acquireContended();
    }
    ~RegistryLock() { registryLockAndCounter.mutex.unlock(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    static void acquireContended();
};

// The live calling contexts by address, each with a weak reference once one could be taken:
// its use count tells whether the context is owned, without touching the context itself.
extern std::unordered_map<std::uintptr_t, std::weak_ptr<JsCallingContext>> liveContexts;

}  // namespace lumo::detail
