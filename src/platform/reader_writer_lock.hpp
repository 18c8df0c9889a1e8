// A reader-writer lock for the registry of live contexts. On Windows the standard one rests on
// the threads library's rwlock, which let a writer in beside readers under load (a lookup then
// read a map being rehashed); the system's slim lock is used there instead.
#pragma once

#if !defined(_WIN32)
#include <shared_mutex>
#endif

namespace lumo::detail::platform {

#if defined(_WIN32)
class ReaderWriterLock {
public:
    ReaderWriterLock() = default;
    ReaderWriterLock(const ReaderWriterLock&) = delete;
    ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    void* slim = nullptr;  // an SRWLOCK, which is one pointer, zero when free
};
#else
using ReaderWriterLock = std::shared_mutex;
#endif

}  // namespace lumo::detail::platform
