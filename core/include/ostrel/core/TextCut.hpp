#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace OstrelIot {

// The length of the longest start of the text that has at most limit bytes
// and does not end inside a UTF-8 sequence (its continuation bytes are
// 10xxxxxx): a cut there leaves whole characters.
std::size_t utf8CutLength(std::string_view text, std::size_t limit);

// Marks a text that was cut: "…" (three bytes).
inline constexpr std::string_view CUT_MARK = "\xE2\x80\xA6";

// Cuts the text to at most limit bytes, the mark included, at a character
// boundary, and ends it with the mark; true when it was cut. A limit
// shorter than the mark leaves the start alone.
bool cutWithMark(std::string& text, std::size_t limit);
// The same as a copy, which reads no more of the text than it keeps.
std::string cutCopyWithMark(std::string_view text, std::size_t limit);

}  // namespace OstrelIot
