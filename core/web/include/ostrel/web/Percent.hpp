#pragma once

#include <string>
#include <string_view>

namespace OstrelIot::Web {

struct Percent {
    // Decodes a request path the way the front ends expect: a "%" followed by
    // at least two more characters becomes the byte of the hexadecimal number
    // that those two characters start with (0 when they start with none); a
    // "+" becomes a blank; every other character stays.
    static std::string decode(std::string_view text);
};

}  // namespace OstrelIot::Web
