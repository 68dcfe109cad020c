#pragma once

// Whether this binary is built with AddressSanitizer (OSTREL_SANITIZE=
// address,undefined). Its allocator holds freed blocks in a quarantine and
// pads every block, so figures of the process's own memory say nothing
// there: the tests of such figures skip themselves in that build.
#include <malloc.h>

#include <cstddef>

namespace OstrelIot::Testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool UNDER_ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
inline constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif
#else
inline constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

// Whether the heap in use tells what a holder costs: a sanitizer's
// allocator pads every block and keeps freed ones, and its figures say
// nothing.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool HEAP_FIGURES = false;
#else
inline constexpr bool HEAP_FIGURES = !UNDER_ADDRESS_SANITIZER;
#endif

// The heap in use; blocks the allocator maps on their own (large ones)
// count too.
inline std::size_t heapInUse() {
    auto const figures = ::mallinfo2();
    return figures.uordblks + figures.hblkhd;
}

}  // namespace OstrelIot::Testing
