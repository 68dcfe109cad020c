#include "ostrel/core/ShownValue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace OstrelIot {

namespace {

// A value halfway between two of its shown numbers (2.5 with 0 decimals,
// 0.125 with 2) is an odd number of halves of its last shown decimal: as a
// double, its lowest bit is 2^-(decimals + 1). The multiplication by a
// power of two is exact.
bool halfway(double number, int decimals) {
    auto const scaled = std::ldexp(std::fabs(number), decimals + 1);
    return scaled == std::floor(scaled) && std::fmod(scaled, 2.0) == 1.0;
}

}  // namespace

std::string shownValue(TagValue const& value, std::int32_t decimalCount) {
    if (!value.isNumber()) return value.toString();
    auto const number = std::get<double>(value.value);
    // Fixed notation of such a number is hundreds of digits long, of which
    // only the first 17 mean anything.
    if (!std::isfinite(number) || std::fabs(number) >= 1e21) return value.toString();
    auto const decimals = std::clamp(decimalCount, 0, 100);
    if (!halfway(number, decimals)) return fmt::format("{:.{}f}", number, decimals);
    // The formatter rounds halfway to even: the exact digits, one more than
    // shown and ending in 5, are rounded away from zero by hand.
    auto text = fmt::format("{:.{}f}", number, decimals + 1);
    text.pop_back();
    if (decimals == 0) text.pop_back();  // the point
    auto at = text.size();
    while (at > 0) {
        --at;
        if (text[at] == '.') continue;
        if (text[at] == '-') {
            text.insert(at + 1, 1, '1');
            return text;
        }
        if (text[at] != '9') {
            ++text[at];
            return text;
        }
        text[at] = '0';
    }
    return '1' + text;
}

}  // namespace OstrelIot
