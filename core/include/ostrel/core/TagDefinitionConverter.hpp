#pragma once

#include "ostrel/core/TagDefinition.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// The system's own JSON form of one tag definition ("TagsRuntime.json", the
// tag editor's requests). Errors are the JSON library's: a missing required
// key is out_of_range, a member of the wrong kind a type_error.
class TagDefinitionConverter {
public:
    static nlohmann::json toJson(TagDefinition const& definition);
    static TagDefinition fromJson(nlohmann::json const& json);
    static nlohmann::json fromNumericValues(TagDefinitionNumericValues const& values);
    static TagDefinitionNumericValues toNumericValues(nlohmann::json const& json);
};

}  // namespace OstrelIot
