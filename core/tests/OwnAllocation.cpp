// The executable's own allocation functions (OwnAllocation.hpp), on malloc
// and free. In a file of their own: inlined into a caller, g++ takes free()
// of operator new's memory for a mismatch.
#include "OwnAllocation.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace OstrelIot::Testing {

thread_local bool failNextAllocation = false;

namespace {

thread_local long long inUse = 0;
thread_local long long peak = 0;

// A block as the allocator holds it: what it hands out and the word that
// heads it.
long long blockBytes(void* memory) {
    return static_cast<long long>(::malloc_usable_size(memory) + sizeof(std::size_t));
}

}  // namespace

long long threadHeapInUse() { return inUse; }
long long threadHeapPeak() { return peak; }
void resetThreadHeapPeak() { peak = inUse; }

}  // namespace OstrelIot::Testing

void* operator new(std::size_t size) {
    using namespace OstrelIot::Testing;
    if (failNextAllocation) {
        failNextAllocation = false;
        throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    inUse += blockBytes(memory);
    peak = std::max(peak, inUse);
    return memory;
}

void operator delete(void* memory) noexcept {
    if (memory == nullptr) return;
    OstrelIot::Testing::inUse -= OstrelIot::Testing::blockBytes(memory);
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }
