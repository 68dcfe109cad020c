#include "ostrel/core/DefinitionBounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot {

std::uint64_t DefinitionBounds::elementCount(TagDefinition const& definition) {
    return std::max<std::uint64_t>(definition.arraySize, 1);
}

std::string DefinitionBounds::fault(TagDefinition const& definition) {
    if (definition.arraySize > MAX_ARRAY_SIZE) {
        return fmt::format("array size {} is above {}", definition.arraySize, MAX_ARRAY_SIZE);
    }
    if (definition.stringValue && definition.stringValue->maxLength > MAX_TEXT_LENGTH) {
        return fmt::format("text length {} (\"maxLength\") is above {}", definition.stringValue->maxLength,
                           MAX_TEXT_LENGTH);
    }
    return {};
}

std::string DefinitionBounds::fault(LoggerDefinition const& definition) {
    if (definition.scanRate < MIN_SCAN_RATE_MS || definition.scanRate > MAX_SCAN_RATE_MS) {
        return fmt::format("scan rate {} ms is outside {} ms to {} ms", definition.scanRate, MIN_SCAN_RATE_MS,
                           MAX_SCAN_RATE_MS);
    }
    if (definition.deleteInterval && *definition.deleteInterval > MAX_DELETE_INTERVAL_DAYS) {
        return fmt::format("delete interval of {} days is above {} days (100 years)", *definition.deleteInterval,
                           MAX_DELETE_INTERVAL_DAYS);
    }
    return {};
}

TagDefinition const& DefinitionBounds::require(TagDefinition const& definition) {
    if (auto reason = fault(definition); !reason.empty()) throw std::invalid_argument(reason);
    return definition;
}

LoggerDefinition const& DefinitionBounds::require(LoggerDefinition const& definition) {
    if (auto reason = fault(definition); !reason.empty()) throw std::invalid_argument(reason);
    return definition;
}

}  // namespace OstrelIot
