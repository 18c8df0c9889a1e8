/*
 * Builds a reader-writer lock on a slim lock kept in a plain pointer member, each method handing
 * it to the matching system call. It isn't recursive, and a release must match the mode acquired.
 */
#include "platform/reader_writer_lock.hpp"

#include <windows.h>

namespace lumo::detail::platform {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");

namespace {

// The pointer's own storage is the lock, hence the reference.
PSRWLOCK slimOf(void*& slim) {
    return reinterpret_cast<PSRWLOCK>(&slim);
}

}  // namespace

void ReaderWriterLock::lock() {
    AcquireSRWLockExclusive(slimOf(slim));
}

bool ReaderWriterLock::try_lock() {
    return TryAcquireSRWLockExclusive(slimOf(slim)) != 0;
}

void ReaderWriterLock::unlock() {
    ReleaseSRWLockExclusive(slimOf(slim));
}

void ReaderWriterLock::lock_shared() {
    AcquireSRWLockShared(slimOf(slim));
}

bool ReaderWriterLock::try_lock_shared() {
    return TryAcquireSRWLockShared(slimOf(slim)) != 0;
}

void ReaderWriterLock::unlock_shared() {
    ReleaseSRWLockShared(slimOf(slim));
}

}  // namespace lumo::detail::platform
