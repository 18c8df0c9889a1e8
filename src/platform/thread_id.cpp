#include "platform/thread_id.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace lumo::detail {

// Asked every time rather than cached per thread: a cached number would be stale in the child
// of a fork.
std::uint64_t currentThreadId() {
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

}  // namespace lumo::detail
