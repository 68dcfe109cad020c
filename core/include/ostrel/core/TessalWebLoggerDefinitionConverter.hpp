#pragma once

#include "ostrel/core/LoggerDefinition.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace OstrelIot {

// Reads one data logger of the engineering tool's "DataLoggerConfig.json".
class TessalWebLoggerDefinitionConverter {
public:
    // Milliseconds per scan unit.
    static std::unordered_map<std::string, std::uint64_t> const _scanUnitFactors;

    static LoggerDefinition fromJson(nlohmann::json const& element);
};

}  // namespace OstrelIot
