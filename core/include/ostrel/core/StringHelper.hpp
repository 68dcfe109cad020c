#pragma once

#include <string_view>

namespace OstrelIot {

// Comparisons of UTF-8 texts without regard to case (used on column type
// names). Upper-casing keeps every character's encoded length, so the texts
// are compared byte for byte after it.
class StringHelper {
public:
    static bool equalIgnoreCase(std::string_view a, std::string_view b);
    static bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
};

}  // namespace OstrelIot
