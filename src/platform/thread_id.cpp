#include "platform/thread_id.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lumo::detail {

namespace {

// Zero until the thread first asks; the kernel never numbers a thread zero.
thread_local std::uint64_t cachedThreadId = 0;

// The child of a fork runs on the thread that forked, under a number of its own; the other
// threads do not exist there, so theirs need no reset.
void forgetThreadIdInChild() {
    cachedThreadId = 0;
}

bool childResetRegistered() {
    static const bool registered = pthread_atfork(nullptr, nullptr, forgetThreadIdInChild) == 0;
    return registered;
}

}  // namespace

std::uint64_t currentThreadId() {
    if (cachedThreadId != 0) return cachedThreadId;
    const auto id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    // A number that a fork could leave stale is not kept.
    if (childResetRegistered()) cachedThreadId = id;
    return id;
}

}  // namespace lumo::detail
