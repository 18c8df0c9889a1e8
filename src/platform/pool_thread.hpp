// A thread of the pool, with a stack as large as the main thread's default.
#pragma once

#include <cstddef>
#include <functional>

#include <pthread.h>

namespace lumo::detail::platform {

// At least 8 MiB, the usual default of the main thread, and no less than the process default:
// a task's stack must not depend on which thread happens to run it.
std::size_t poolThreadStackSize();

// The part of std::thread the pool uses; std::thread cannot be given a stack size.
class PoolThread {
public:
    PoolThread() = default;
    PoolThread(const PoolThread&) = delete;
    PoolThread& operator=(const PoolThread&) = delete;
    // Like std::thread: a thread neither joined nor detached ends the process.
    ~PoolThread();

    // Throws std::system_error when no thread could be started.
    void start(std::function<void()> body);
    bool isCallingThread() const;
    void join();
    void detach();

private:
    pthread_t handle{};
    bool joinable = false;
};

}  // namespace lumo::detail::platform
