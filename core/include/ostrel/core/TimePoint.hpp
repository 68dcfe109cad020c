#pragma once

#include <chrono>

namespace OstrelIot {

// Time stamps of values, alerts, samples and logins: system clock, millisecond
// resolution (signed 64-bit count since 1970-01-01 UTC).
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

}  // namespace OstrelIot
