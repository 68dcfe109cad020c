#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace OstrelIot {

// How the system reads a number out of a text: leading white space skipped,
// the longest valid prefix taken ("12abc" gives 12); nothing when no number
// starts the text or it lies outside the range of a double.
std::optional<double> parseLeadingDouble(std::string const& text);

// A whole decimal number written as nothing else: an optional '-' and
// digits, the whole text. "0x10", "1e1", "10abc", "16.9", " 12", "+5" and
// the empty text give nothing, as does a number past 64 bits. For settings
// whose leniency would pick another register, unit or type than the one
// meant; the caller checks the range.
std::optional<std::int64_t> parseWholeDecimal(std::string_view text);

}  // namespace OstrelIot
