#include "ostrel/core/TagTypeConversion.hpp"

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagTextBounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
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

bool toNumber(TagValue& value) {
    if (value.isNumber()) return true;
    if (!value.isText()) return false;
    auto const& text = std::get<std::string>(value.value);
    // from_chars alone would take a prefix ("5x"), a leading "inf" or "nan".
    auto const whole = plainDecimal(text);
    if (!whole) return false;
    if (*whole) {
        // A whole number that a double cannot hold exactly is refused
        // rather than written as a neighbour.
        std::int64_t number = 0;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc{} || end != text.data() + text.size()) return false;
        if (number > EXACT_LIMIT || number < -EXACT_LIMIT) return false;
        value = TagValue(static_cast<double>(number));
        return true;
    }
    // A fraction is the nearest double, as any decimal fraction is.
    double number = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    value = TagValue(number);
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
