/*
 * Turns percent escapes and "+" back into bytes in a single pass, so decoded bytes are not decoded
 * again: "%252B" gives "%2B".
 */
#include "ostrel/web/Percent.hpp"

namespace OstrelIot::Web {

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string Percent::decode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // With fewer than two characters after it, a "%" stays as it is: "%4" gives "%4".
        if (c == '%' && i + 2 < text.size()) {
            // The number the two characters start with: "4z" is 4, "z4" is 0.
            int value = 0;
            int high = hexDigit(text[i + 1]);
            if (high >= 0) {
                value = high;
                int low = hexDigit(text[i + 2]);
                if (low >= 0) value = high * 16 + low;
            }
            // Both characters are used up even when neither is a hex digit: "%zzA" gives a zero
            // byte and "A".
            result += static_cast<char>(value);
            i += 2;
        } else if (c == '+') {
            result += ' ';
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace OstrelIot::Web
