/*
 * Runs a function on a POSIX thread of chosen stack size. start() passes a heap copy of the body
 * to runBody, which deletes it when the body returns. The joinable flag, set by a successful start
 * and cleared by join() or detach(), tells the destructor whether the thread was left unattended.
 */
#include "platform/pool_thread.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace lumo::detail::platform {

namespace {

void* runBody(void* body) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    try {
        (*owned)();
    } catch (...) {
        std::terminate();
    }
    return nullptr;
}

void check(int error, const char* what) {
    if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

std::size_t poolThreadStackSize() {
    static const std::size_t size = [] {
        constexpr std::size_t atLeast = std::size_t{8} << 20;
        std::size_t processDefault = 0;
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            (void)pthread_attr_getstacksize(&attributes, &processDefault);
            pthread_attr_destroy(&attributes);
        }
        // A process default of 2 MiB gives 8 MiB, one of 16 MiB gives 16; if the attributes cannot
        // be read, the zero above lets 8 MiB win.
        return std::max(atLeast, processDefault);
    }();
    return size;
}

PoolThread::~PoolThread() {
    if (joinable) std::terminate();
}

void PoolThread::start(std::function<void()> body) {
    pthread_attr_t attributes;
    check(pthread_attr_init(&attributes), "pthread_attr_init");
    const int sized = pthread_attr_setstacksize(&attributes, poolThreadStackSize());
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // A refused stack size goes through the same check as a failed creation, after the attributes
    // are destroyed.
    const int started =
        sized != 0 ? sized : pthread_create(&handle, &attributes, runBody, owned.get());
    pthread_attr_destroy(&attributes);
    check(started, "pthread_create");
    // The new thread owns the body from here; had check() thrown, `owned` would have deleted it.
    owned.release();
    joinable = true;
}

bool PoolThread::isCallingThread() const {
    return joinable && pthread_equal(handle, pthread_self()) != 0;
}

void PoolThread::join() {
    check(pthread_join(handle, nullptr), "pthread_join");
    joinable = false;
}

void PoolThread::detach() {
    check(pthread_detach(handle), "pthread_detach");
    joinable = false;
}

}  // namespace lumo::detail::platform
