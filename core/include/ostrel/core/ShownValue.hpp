#pragma once

#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot {

// A value as a screen shows the value of a Numeric tag: a number with
// exactly the tag's "DecimalCount" decimals (80.96000000000001 with 1 is
// "81.0"), halfway away from zero, the count held to 0 to 100; a number of
// 1e21 or more in size, or one that is not finite, and anything but a
// number as TagValue::toString(). The example screen's formatTagValue
// writes numbers the same way (a browser's toFixed).
std::string shownValue(TagValue const& value, std::int32_t decimalCount);

}  // namespace OstrelIot
