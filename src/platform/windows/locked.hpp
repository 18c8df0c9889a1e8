// A slim reader-writer lock held alone for a scope: it needs no destruction, unlike a mutex of
// the threads library.
#pragma once

#include <windows.h>

namespace lumo::detail::platform {

class Locked {
public:
    explicit Locked(SRWLOCK& held) : lock(held) { AcquireSRWLockExclusive(&lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { ReleaseSRWLockExclusive(&lock); }

private:
    SRWLOCK& lock;
};

}  // namespace lumo::detail::platform
