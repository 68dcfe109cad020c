#pragma once

#include "ostrel/core/TagEnums.hpp"

namespace OstrelIot::DataLogger {

// A value the logger takes: good, or outside its range (1 to 3). The others
// (no connection, not yet read) say the value is not the device's.
inline bool isLoggableState(TagState state) {
    auto const number = static_cast<int>(state);
    return number >= 1 && number <= 3;
}

}  // namespace OstrelIot::DataLogger
