// The kernel's number for the calling thread, not std::thread::id: it is the one that process
// listings and debuggers show, so log lines can be matched with them.
#pragma once

#include <cstdint>

namespace lumo::detail {

std::uint64_t currentThreadId();

}  // namespace lumo::detail
