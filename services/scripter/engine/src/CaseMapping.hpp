#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace OstrelIot::Scripter::SystemCalls {

// ICU's simple case mapping, one code point to one code point, of the text
// up to its first zero byte; an invalid UTF-8 sequence ends the mapping and
// it stays with the rest of the text as it was. A mapped character may take
// more or fewer bytes than the original ("ɐ" to "Ɐ"): nothing when the
// result would be longer than maxBytes.
std::optional<std::string> toUpperCase(std::string_view text, std::size_t maxBytes);
std::optional<std::string> toLowerCase(std::string_view text, std::size_t maxBytes);

}  // namespace OstrelIot::Scripter::SystemCalls
