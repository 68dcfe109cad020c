#pragma once

#include "ostrel/core/AlertDefinition.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot {

// Reads one alert of the engineering tool's "Messages.json"; the project's
// languages turn the texts' culture codes into language numbers.
class TessalWebAlertDefinitionConverter {
public:
    static std::unordered_map<std::string, ActiveType> const activeTypes;
    static std::unordered_map<std::string, AlertType> const alertTypes;

    static AlertDefinition fromJson(nlohmann::json const& element, std::vector<LanguageInformation> const& languages);
    // Language number to text; 0 holds the default text. A text in a
    // language the project does not know, or whose country number is no
    // number, is skipped.
    static std::map<std::uint32_t, std::string> getTexts(nlohmann::json const& element,
                                                         std::vector<LanguageInformation> const& languages);
    // Appends nothing for null, objects and arrays, so a later parameter
    // moves up when an earlier one is unused.
    static void extractTriggerParameter(std::vector<TriggerParameter>& parameters, nlohmann::json const& value);
};

}  // namespace OstrelIot
