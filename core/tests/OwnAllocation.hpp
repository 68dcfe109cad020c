#pragma once

#include <cstddef>

// The executable's own allocation functions (operator new and delete, on
// malloc and free), for what a test cannot see from outside: only in an
// executable that links OwnAllocation.cpp.
namespace OstrelIot::Testing {

// The next allocation (operator new) of the thread that sets it fails with
// std::bad_alloc, as when memory runs out: a test makes one particular step
// run out of memory without a hook in the code.
extern thread_local bool failNextAllocation;

// The heap the blocks this thread took with operator new hold, each as the
// allocator lays it out (what it hands out and its own word), less those it
// gave back; counted at every allocation, so that the most it came to is
// known exactly, however briefly it stood there (a sampler of the process's
// heap can miss a moment of milliseconds). Blocks handed between threads
// count on the thread that took or freed them.
long long threadHeapInUse();
// The most threadHeapInUse stood at since the last resetThreadHeapPeak (or
// since the thread began).
long long threadHeapPeak();
void resetThreadHeapPeak();

}  // namespace OstrelIot::Testing
