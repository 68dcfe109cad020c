#pragma once

#include "ModbusTypes.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace OstrelIot::DriverModbus {

// Texts in registers: Windows-1252 (two characters per register, first in
// the low-order byte) or UTF-16 (one code unit per register), both ended by a
// zero when the tag has room for it.
class StringEncoder {
public:
    // Device text to UTF-8, cut at the first zero. A byte Windows-1252
    // leaves undefined and a lone UTF-16 surrogate each become U+FFFD, and
    // the rest of the text is kept: a device's text is never shown shorter
    // than it is. Another encoding fails with "Illegal argument".
    static std::string toUtf8String(std::vector<std::uint16_t> const& words, Encoding encoding);
    // UTF-8 text to registers, the terminating zero included. A text that is
    // not UTF-8, or that holds a character the encoding cannot represent,
    // fails with std::invalid_argument rather than writing a mangled text.
    static std::vector<std::uint16_t> fromUtf8String(std::string const& text, Encoding encoding);
};

// Windows-1252 bytes to UTF-8; a byte the encoding leaves undefined becomes
// U+FFFD.
std::string windows1252ToUtf8String(std::string const& text);
// UTF-8 text and its terminating zero as Windows-1252 bytes packed two per
// register; the empty text gives one zero register.
std::vector<std::uint16_t> utf8StringToWindows1252Buffer(std::string const& text);

}  // namespace OstrelIot::DriverModbus
