// Counts what the calling thread allocates through operator new; this program replaces it.
#pragma once

namespace logtest {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // The allocations of this thread since construction.
    int count() const;
    // False where operator new cannot be replaced; count() is then always 0.
    static bool available();
};

}  // namespace logtest
