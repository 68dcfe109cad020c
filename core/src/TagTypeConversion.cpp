#include "ostrel/core/TagTypeConversion.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace OstrelIot {

namespace {

// Beyond this a double no longer holds every whole number.
constexpr std::int64_t EXACT_LIMIT = std::int64_t{1} << 53;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool toNumber(TagValue& value) {
    if (value.isNumber()) return true;
    if (!value.isText()) return false;
    auto const& text = std::get<std::string>(value.value);
    std::size_t const digits = !text.empty() && text.front() == '-' ? 1 : 0;
    // from_chars alone would take a prefix ("5x") and no sign check of its own.
    if (text.size() == digits) return false;
    for (std::size_t i = digits; i < text.size(); ++i) {
        if (!isDigit(text[i])) return false;
    }
    std::int64_t whole = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    if (whole > EXACT_LIMIT || whole < -EXACT_LIMIT) return false;
    value = TagValue(static_cast<double>(whole));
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
        case TagType::Numeric:
            return toNumber(value);
        case TagType::Boolean:
            return toBool(value);
        case TagType::String:
            return toText(value);
    }
    // A kind this system does not know: whatever has content, as before.
    return value.hasValue;
}

}  // namespace OstrelIot
