#include "ostrel/core/TagTypeConversion.hpp"

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagTextBounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace OstrelIot {

namespace {

// Beyond this a double no longer holds every whole number.
constexpr std::int64_t EXACT_LIMIT = std::int64_t{1} << 53;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits from `at` on; returns the position after them.
std::size_t skipDigits(std::string const& text, std::size_t at) {
    while (at < text.size() && isDigit(text[at])) ++at;
    return at;
}

// A plain decimal number: an optional '-', digits with an optional decimal
// point and fraction (at least one digit in all), an optional exponent. No
// blank, no '+' in front, no hexadecimal, no "inf" or "nan". Whether it
// is whole (no point, no exponent).
std::optional<bool> plainDecimal(std::string const& text) {
    std::size_t at = !text.empty() && text.front() == '-' ? 1 : 0;
    auto const integral = skipDigits(text, at);
    bool const whole = integral == text.size();
    std::size_t digits = integral - at;
    at = integral;
    if (at < text.size() && text[at] == '.') {
        auto const fraction = skipDigits(text, at + 1);
        digits += fraction - at - 1;
        at = fraction;
    }
    if (digits == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        auto const exponent = skipDigits(text, at);
        if (exponent == at) return std::nullopt;
        at = exponent;
    }
    if (at != text.size()) return std::nullopt;
    return whole;
}

// The value a plain decimal states, however it is spelt: its significant
// digits (no leading or trailing zero; none for zero) and the power of ten
// of the last. "9007199254740993", "9007199254740993.0" and
// "9.007199254740993e15" are all 9007199254740993 x 10^0, "1e300" is
// 1 x 10^300, "-0.50" is -5 x 10^-1.
struct Decimal {
    bool negative = false;
    std::string digits;
    long exponent = 0;
    bool operator==(Decimal const&) const = default;
    // Whether it has no fraction.
    bool whole() const { return exponent >= 0; }
};

// Of a text that plainDecimal took, or of one to_chars wrote.
Decimal decimalOf(std::string_view text) {
    Decimal decimal;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        decimal.negative = true;
        ++at;
    }
    long fractionDigits = 0;
    bool inFraction = false;
    for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
        if (text[at] == '.') {
            inFraction = true;
            continue;
        }
        if (inFraction) ++fractionDigits;
        decimal.digits += text[at];
    }
    long exponent = 0;
    if (at < text.size()) {
        ++at;
        bool const negative = at < text.size() && text[at] == '-';
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        // Past any double's range long before it could overflow.
        for (; at < text.size(); ++at) exponent = std::min(exponent * 10 + (text[at] - '0'), 100000L);
        if (negative) exponent = -exponent;
    }
    auto const first = decimal.digits.find_first_not_of('0');
    if (first == std::string::npos) return Decimal{decimal.negative, {}, 0};
    auto const last = decimal.digits.find_last_not_of('0');
    decimal.exponent = exponent - fractionDigits + static_cast<long>(decimal.digits.size() - 1 - last);
    decimal.digits = decimal.digits.substr(first, last + 1 - first);
    return decimal;
}

// Whether the double is the whole number the decimal states: exactly, or as
// its shortest text (1e300 is no double exactly, but the double nearest to
// it reads back as 1e300, as 2^64 reads back as 1.8446744073709552e19 but is
// exactly 18446744073709551616).
bool holdsWhole(double number, Decimal const& stated) {
    // The longest exact text of a double: 309 digits and a sign.
    char buffer[400];
    // Scientific: its digits are the shortest that read back (a fixed form
    // of a large double may give every digit of its exact value instead).
    auto const shortest = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::scientific);
    if (shortest.ec == std::errc{} && decimalOf(std::string_view(buffer, shortest.ptr - buffer)) == stated) return true;
    auto const exact = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed, 0);
    return exact.ec == std::errc{} && decimalOf(std::string_view(buffer, exact.ptr - buffer)) == stated;
}

// A plain decimal as the double nearest to it. One rule for a number
// whatever its spelling: a number with a fraction is its nearest double (as
// 0.1 is), and so is a whole number up to 2^53 in magnitude, which the double
// holds exactly; a whole number beyond is taken only where the double holds
// it (2^64, or 1e300 as its shortest text states it), not where it is a
// neighbour ("9007199254740993", "9007199254740993.0" or
// "9.007199254740993e15" would all be written as 9007199254740992).
std::optional<double> numberOf(std::string const& text) {
    // from_chars alone would take a prefix ("5x"), a leading "inf" or "nan".
    if (!plainDecimal(text)) return std::nullopt;
    double number = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // 2^53 itself is the nearest double of 2^53 + 1.
    if (std::abs(number) >= static_cast<double>(EXACT_LIMIT)) {
        auto const stated = decimalOf(text);
        if (stated.whole() && !holdsWhole(number, stated)) return std::nullopt;
    }
    return number;
}

bool toNumber(TagValue& value) {
    if (value.isNumber()) return true;
    if (!value.isText()) return false;
    auto const number = numberOf(std::get<std::string>(value.value));
    if (!number) return false;
    value = TagValue(*number);
    return true;
}

bool toBool(TagValue& value) {
    if (value.isBool()) return true;
    if (value.isNumber()) {
        auto const number = std::get<double>(value.value);
        if (number != 0.0 && number != 1.0) return false;
        value = TagValue(number == 1.0);
        return true;
    }
    if (!value.isText()) return false;
    auto const& text = std::get<std::string>(value.value);
    if (text == "true" || text == "1") {
        value = TagValue(true);
        return true;
    }
    if (text == "false" || text == "0") {
        value = TagValue(false);
        return true;
    }
    return false;
}

bool toText(TagValue& value) {
    if (value.isText()) return true;
    if (!value.isNumber()) return false;
    // The longest shortest form of a double ("-2.2250738585072014e-308") fits.
    char buffer[32];
    auto const [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), std::get<double>(value.value));
    if (error != std::errc{}) return false;
    value = TagValue(std::string(buffer, end));
    return true;
}

}  // namespace

bool convertToTagType(TagValue& value, TagType type) {
    switch (type) {
        case TagType::Numeric: return toNumber(value);
        case TagType::Boolean: return toBool(value);
        case TagType::String: return toText(value);
    }
    // A kind this system does not know: whatever has content, as before.
    return value.hasValue;
}

std::string refusedConversionReason(TagValue const& value, TagType type) {
    // A number of its own that no double holds: said so, with the one a
    // tag would hold instead.
    if (type == TagType::Numeric && value.isText()) {
        auto const& text = value.get<std::string>();
        double nearest = 0;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), nearest);
        if (plainDecimal(text) && error == std::errc{} && end == text.data() + text.size()) {
            // Its every digit: a whole number past 2^53.
            char digits[400];
            auto const written = std::to_chars(digits, digits + sizeof(digits), nearest, std::chars_format::fixed, 0);
            return fmt::format("cannot hold {} exactly: the nearest number it holds is {}", cutForLog(text),
                               std::string_view(digits, written.ptr - digits));
        }
    }
    // A text comes from a client: quoted and cut, as log lines show it.
    return "takes " + nlohmann::json(type).get<std::string>() + " values, not " +
           (!value.hasValue  ? std::string("an empty value")
            : value.isText() ? quotedForLog(value.get<std::string>())
                             : value.exactText());
}

std::optional<std::string> refusedWriteReason(TagDefinition const* definition, std::uint64_t index,
                                              TagValue const& value, std::optional<std::uint64_t> sessionId) {
    if (definition == nullptr) return "unknown tag";
    // A device tag that is only read (an input register, a node the project
    // reads): its driver never writes it, and a write answered as taken
    // would tell the client of a value that never came.
    if (definition->ioType == IOType::Input && definition->driver != "Merker") return "is read-only";
    // A driver's local tag is the driver's; the tag cache keeps internal
    // ones per operator session only.
    if (definition->local && definition->driver == "Merker" && !sessionId) {
        return "is session-local: only an operator session writes it";
    }
    // A tag that is not an array holds one element.
    auto const elements = std::max<std::uint64_t>(definition->arraySize, 1);
    if (index >= elements) return fmt::format("has {} element(s), no element {}", elements, index);
    auto converted = value;
    if (!convertToTagType(converted, definition->type)) return refusedConversionReason(value, definition->type);
    if (auto reason = TagTextBounds::fault(*definition, converted); !reason.empty()) return reason;
    return std::nullopt;
}

}  // namespace OstrelIot
