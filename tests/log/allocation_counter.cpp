/*
 * Replaces the global operator new so that it counts a thread's allocations while that thread has
 * counting switched on. Constructing a counter zeroes the tally and starts counting, and
 * destroying it stops. Both variables are thread-local, so other threads add nothing and no lock
 * is needed.
 */
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

// The thread sanitizer's runtime brings its own operator new, which cannot be replaced.
#if defined(__SANITIZE_THREAD__)
#define LUMO_TEST_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMO_TEST_COUNTS_ALLOCATIONS 0
#endif
#endif
#if !defined(LUMO_TEST_COUNTS_ALLOCATIONS)
#define LUMO_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

#if LUMO_TEST_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
    if (counting) ++allocations;
    // malloc may return null for size zero, which would look like exhausted memory, so one byte is
    // requested instead.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#endif

namespace logtest {

AllocationCounter::AllocationCounter() {
    allocations = 0;
    counting = true;
}

AllocationCounter::~AllocationCounter() {
    counting = false;
}

int AllocationCounter::count() const {
    return allocations;
}

bool AllocationCounter::available() {
    return LUMO_TEST_COUNTS_ALLOCATIONS != 0;
}

}  // namespace logtest
