#pragma once

#include <string>
#include <string_view>

namespace OstrelIot {

// Converts texts between UTF-8 and UTF-16 (char16_t) or UTF-32 (char32_t).
// Input that is not valid in its encoding (a truncated or overlong UTF-8
// sequence, a lone surrogate, a code point beyond U+10FFFF) throws
// std::range_error and yields nothing: a half-converted text would pass a
// damaged name on as if it were whole.
template <typename WideChar>
class UnicodeConverter {
public:
    std::basic_string<WideChar> fromUtf8(std::string_view text) const;
    std::string toUtf8(std::basic_string_view<WideChar> text) const;
};

extern template class UnicodeConverter<char16_t>;
extern template class UnicodeConverter<char32_t>;

// UTF-16 code units read from a device, as UTF-8. Unlike the converters
// above it never fails: a lone surrogate (half of a pair without its other
// half) becomes U+FFFD and the text goes on, so that a device's text is
// never shown shorter, or emptier, than the device holds it. A zero unit is
// a character like any other: the caller cuts the text where its device
// ends it.
std::string deviceUtf16ToUtf8(std::u16string_view units);
// A device's text that should be UTF-8 (an OPC UA String, a PLC's STRING
// bytes), as UTF-8: each byte that is no part of a valid sequence becomes
// U+FFFD and the text goes on. Left as it was, such a text would be shown
// as no value at all (a text that is not UTF-8 has no JSON form).
std::string deviceUtf8(std::string_view bytes);

// Comparisons of UTF-8 texts without regard to case (used on column type
// names). Upper-casing keeps every character's encoded length, so the texts
// are compared byte for byte after it.
class StringHelper {
public:
    static bool equalIgnoreCase(std::string_view a, std::string_view b);
    static bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
    // The text as the comparisons above see it: equal texts give equal results.
    static std::string upperCase(std::string_view text);

    // Shared by the whole process; they hold no state, so any thread may use them.
    static UnicodeConverter<char16_t> const utf16Converter;
    static UnicodeConverter<char32_t> const utf32Converter;
};

}  // namespace OstrelIot
