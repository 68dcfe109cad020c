#pragma once

#include "ostrel/core/TagValue.hpp"

#include <optional>

namespace OstrelIot {

// The comparisons behind the filters of the operator's alert and record
// grids, over values of mixed kinds. A text meets a number by being read as
// a number; combinations that cannot be compared mostly pass the filter
// (answer true). None of them throws.
class WeakTagValueComparatorHelper {
public:
    static bool equal(TagValue const& a, std::optional<TagValue> const& b);
    static bool smaller(TagValue const& a, std::optional<TagValue> const& b);
    // False only for three numbers with a outside [minimum, maximum].
    static bool between(TagValue const& a, std::optional<TagValue> const& minimum,
                        std::optional<TagValue> const& maximum);
    // For two texts: b occurs in a / a begins with b / a ends with b (bytes,
    // case-sensitive); true for anything else.
    static bool like(TagValue const& a, std::optional<TagValue> const& b);
    static bool startsWith(TagValue const& a, std::optional<TagValue> const& b);
    static bool endsWith(TagValue const& a, std::optional<TagValue> const& b);
};

}  // namespace OstrelIot
