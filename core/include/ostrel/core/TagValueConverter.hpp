#pragma once

#include "ostrel/core/TagValue.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

class TagValueConverter {
public:
    // A text that is not valid UTF-8 becomes null: the JSON writer would
    // otherwise throw later, far from the value that caused it.
    static nlohmann::json toJson(TagValue const& value);
    // Strings, numbers and booleans; anything else gives an empty value.
    static TagValue fromJson(nlohmann::json const& json);
};

}  // namespace OstrelIot
