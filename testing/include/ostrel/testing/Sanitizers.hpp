#pragma once

// Whether this binary is built with AddressSanitizer (OSTREL_SANITIZE=
// address,undefined). Its allocator holds freed blocks in a quarantine and
// pads every block, so figures of the process's own memory say nothing
// there: the tests of such figures skip themselves in that build.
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

}  // namespace OstrelIot::Testing
