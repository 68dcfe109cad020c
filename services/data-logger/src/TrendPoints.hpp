#pragma once

#include "ostrel/core/LoggerRequest.hpp"

#include <cstddef>
#include <vector>

namespace OstrelIot::DataLogger {

// Gap filling of a trend: between two neighbouring points, copies of the
// earlier one every step seconds, counted from its whole second, while that
// stays before the later point's whole second, and only inside the span
// (never before "from" or after "to"). The step is the span in whole
// seconds divided by the value count, at least 1 (a value count of 0 counts
// as 1). No answer grows beyond maxPoints: the list is cut there, logged as a
// warning, and true returned.
class TrendPoints {
public:
    static bool fill(LoggerRequest const& request, std::vector<LoggerPoint>& points, std::size_t maxPoints);
};

}  // namespace OstrelIot::DataLogger
