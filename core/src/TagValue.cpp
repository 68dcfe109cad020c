/*
 * Writes a tag value as text, either in short form or with every digit needed to read a number
 * back.
 */
#include "ostrel/core/TagValue.hpp"

#include <fmt/format.h>

namespace OstrelIot {

std::string TagValue::toString() const {
    if (!hasValue) {
        return {};
    }
    switch (value.index()) {
        case 0: return std::get<std::string>(value);
        // Six significant digits: 1234567 becomes "1.23457e+06", where exactText gives "1234567".
        case 1: return fmt::format("{:g}", std::get<double>(value));
        default: return std::get<bool>(value) ? "true" : "false";
    }
}

std::string TagValue::exactText() const {
    if (hasValue && value.index() == 1) return fmt::format("{}", std::get<double>(value));
    return toString();
}

}  // namespace OstrelIot
