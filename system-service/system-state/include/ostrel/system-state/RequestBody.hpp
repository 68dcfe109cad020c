#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace OstrelIot::SystemService {

// The JSON object of a request body; nothing when the body is not valid JSON
// or not an object.
std::optional<nlohmann::json> parseJsonObject(std::string const& body);

// The named member when it is a JSON string; nothing otherwise.
std::optional<std::string> textMember(nlohmann::json const& object, char const* name);

}  // namespace OstrelIot::SystemService
