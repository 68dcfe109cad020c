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
    // A value a client writes into a tag: a text, a number or a Boolean
    // gives that value and null an empty one; a whole number that no double
    // holds exactly (past 2^53) gives its digits as a text, so that nothing
    // changes it on the way (a String tag keeps them, a Numeric tag refuses
    // them); an array or an object is
    // refused with std::invalid_argument. A tag value holds no nesting, and
    // a nested value kept for an answer would be copied and written
    // recursively.
    static TagValue fromWrittenJson(nlohmann::json const& json);
    // The same, a text moved out of the value rather than copied (a write
    // of one long text is then held once, not twice).
    static TagValue fromWrittenJson(nlohmann::json&& json);
};

}  // namespace OstrelIot
