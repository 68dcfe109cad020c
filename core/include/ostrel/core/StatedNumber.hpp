#pragma once

#include "ostrel/core/TagValue.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace OstrelIot {

// A fraction or exponent number as its writer states it. A parsed JSON
// value holds the nearest double, which keeps 17 significant digits at most:
// "0.10000000000000000001" and "0.1" are the same double.

// The text of a fraction or exponent number as the body states it, for the
// member `member` of the object at the top (the last such member when it is
// repeated, as the parsed value keeps the last); none when that member is
// no such number or the text is no JSON. A pass of its own over a body
// already parsed, building nothing.
std::optional<std::string> jsonMemberNumberText(std::string_view body, std::string_view member);

// A client's written value (TagValueConverter::fromWrittenJson) for a
// number whose text the writer states (`numberText`): when its double's
// shortest text is another decimal, the writer's text goes on, as a whole
// number's digits past 2^53 do: a String tag keeps every digit, a Numeric
// tag takes its nearest double as from any text, a Boolean tag refuses it.
// A text that does not read as `json`'s double is not the writer's, and the
// double stands.
TagValue fromStatedNumber(nlohmann::json const& json, std::string_view numberText);

}  // namespace OstrelIot
