#include "ostrel/core/StatedNumber.hpp"

#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/TagValueConverter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

namespace OstrelIot {

namespace {

// The parser's events, only to find one member's number text: no tree.
class MemberNumberText {
public:
    explicit MemberNumberText(std::string_view member) : member(member) {}

    bool null() { return other(); }
    bool boolean(bool) { return other(); }
    bool number_integer(nlohmann::json::number_integer_t) { return other(); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return other(); }
    bool number_float(nlohmann::json::number_float_t, nlohmann::json::string_t const& text) {
        if (named) found = text;
        named = false;
        return true;
    }
    bool string(nlohmann::json::string_t&) { return other(); }
    bool binary(nlohmann::json::binary_t&) { return other(); }
    bool start_object(std::size_t) {
        other();
        ++depth;
        return true;
    }
    bool start_array(std::size_t) {
        other();
        ++depth;
        return true;
    }
    bool end_object() {
        --depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(nlohmann::json::string_t& name) {
        named = depth == 1 && name == member;
        return true;
    }
    template <class Error>
    bool parse_error(std::size_t, std::string const&, Error const&) {
        found.reset();
        return false;
    }

    std::optional<std::string> found;

private:
    // A later member of the name that is no such number stands instead.
    bool other() {
        if (named) found.reset();
        named = false;
        return true;
    }

    std::string_view member;
    std::size_t depth = 0;
    bool named = false;
};

// A plain decimal (JSON's number form, or to_chars' shortest one) as its
// sign, its significant digits without leading or trailing zeros and the
// power of ten of the last of them: two texts of one number give the same.
// None for anything else, and for an exponent past six digits, which no
// double reaches.
struct Decimal {
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;

    bool operator==(Decimal const&) const = default;
};

std::optional<Decimal> decimalOf(std::string_view text) {
    Decimal decimal;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        decimal.negative = true;
        ++at;
    }
    bool point = false;
    bool anyDigit = false;
    for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
        char const c = text[at];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        anyDigit = true;
        if (point) --decimal.exponent;
        if (c != '0' || !decimal.digits.empty()) decimal.digits.push_back(c);
    }
    if (!anyDigit) return std::nullopt;
    if (at < text.size()) {
        ++at;
        bool negativeExponent = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) negativeExponent = text[at++] == '-';
        auto const digits = text.size() - at;
        if (digits == 0 || digits > 6) return std::nullopt;
        std::int64_t exponent = 0;
        for (; at < text.size(); ++at) {
            if (text[at] < '0' || text[at] > '9') return std::nullopt;
            exponent = exponent * 10 + (text[at] - '0');
        }
        decimal.exponent += negativeExponent ? -exponent : exponent;
    }
    while (!decimal.digits.empty() && decimal.digits.back() == '0') {
        decimal.digits.pop_back();
        ++decimal.exponent;
    }
    // Zero has one text, whatever its sign or exponent.
    if (decimal.digits.empty()) return Decimal{};
    return decimal;
}

}  // namespace

std::optional<std::string> jsonMemberNumberText(std::string_view body, std::string_view member) {
    if (jsonNestingDepth(body) > MAX_JSON_DEPTH) return std::nullopt;
    MemberNumberText finder(member);
    if (!nlohmann::json::sax_parse(body, &finder)) return std::nullopt;
    return std::move(finder.found);
}

TagValue fromStatedNumber(nlohmann::json const& json, std::string_view numberText) {
    if (!json.is_number_float()) return TagValueConverter::fromWrittenJson(json);
    auto const number = json.get<double>();
    auto const stated = decimalOf(numberText);
    // The text is the writer's only when it reads as this double.
    double read = 0;
    auto const [end, error] = std::from_chars(numberText.data(), numberText.data() + numberText.size(), read);
    bool const sameNumber = (error == std::errc{} || error == std::errc::result_out_of_range) &&
                            end == numberText.data() + numberText.size() &&
                            (read == number || (std::isnan(read) && std::isnan(number)));
    if (!sameNumber) return TagValueConverter::fromWrittenJson(json);
    char buffer[32];
    auto const [shortestEnd, shortestError] = std::to_chars(buffer, buffer + sizeof(buffer), number);
    auto const shortest =
        shortestError == std::errc{} ? decimalOf(std::string_view(buffer, shortestEnd - buffer)) : std::nullopt;
    if (stated && shortest && *stated == *shortest) return TagValueConverter::fromWrittenJson(json);
    return TagValue(std::string(numberText));
}

}  // namespace OstrelIot
