#pragma once

#include "ostrel/core/AlertDefinition.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// Reads one language of the engineering tool's "LanguageConfig.json".
class TessalLanguageInformationConverter {
public:
    static LanguageInformation fromJson(nlohmann::json const& element);
};

}  // namespace OstrelIot
