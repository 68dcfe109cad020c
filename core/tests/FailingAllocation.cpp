// The executable's own allocation functions (FailingAllocation.hpp), on
// malloc and free. In a file of their own: inlined into a caller, g++ takes
// free() of operator new's memory for a mismatch.
#include "FailingAllocation.hpp"

#include <cstdlib>
#include <new>

namespace OstrelIot::Testing {

thread_local bool failNextAllocation = false;

}  // namespace OstrelIot::Testing

void* operator new(std::size_t size) {
    if (OstrelIot::Testing::failNextAllocation) {
        OstrelIot::Testing::failNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
