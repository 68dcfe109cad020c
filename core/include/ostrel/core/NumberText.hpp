#pragma once

#include <optional>
#include <string>

namespace OstrelIot {

// How the system reads a number out of a text: leading white space skipped,
// the longest valid prefix taken ("12abc" gives 12); nothing when no number
// starts the text or it lies outside the range of a double.
std::optional<double> parseLeadingDouble(std::string const& text);

}  // namespace OstrelIot
