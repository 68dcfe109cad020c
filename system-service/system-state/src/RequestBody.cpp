/*
 * Reads JSON request bodies into optionals: a body that isn't a JSON object, or a member that is
 * absent or not text, becomes nullopt instead of an error.
 */
#include "ostrel/system-state/RequestBody.hpp"

#include "ostrel/core/JsonBody.hpp"

namespace OstrelIot::SystemService {

std::optional<nlohmann::json> parseJsonObject(std::string const& body) {
    auto parsed = parseJsonBodyOrDiscarded(body);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<std::string> textMember(nlohmann::json const& object, char const* name) {
    auto const member = object.find(name);
    // An empty string counts as present; callers that mind must test for it.
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

}  // namespace OstrelIot::SystemService
