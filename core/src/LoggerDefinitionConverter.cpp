/*
 * Converts a LoggerDefinition to JSON and back; both directions must use the same keys, or a
 * written definition won't read back. Required keys are read with at(), which throws if they are
 * missing.
 */
#include "ostrel/core/LoggerDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

nlohmann::json LoggerDefinitionConverter::toJson(LoggerDefinition const& definition) {
    // Starts as an array so that a definition without tags is written as [] and not as null.
    nlohmann::json tags = nlohmann::json::array();
    for (auto const& tag : definition.tags) {
        tags.push_back({{"id", tag.id}, {"threshold", tag.threshold}});
    }
    nlohmann::json json = {{"id", definition.id},
                           {"tags", std::move(tags)},
                           {"scanRate", definition.scanRate},
                           {"hasChecksum", definition.hasChecksum}};
    ConverterHelper::addOptional(json, "manualTagId", definition.manualTagId);
    // Tests whether a value is set, not what it is: an interval of 0 is written, an unset one
    // leaves the key out.
    if (definition.deleteInterval) {
        json["deleteInterval"] = *definition.deleteInterval;
    }
    ConverterHelper::addOptional(json, "chargeNameTagId", definition.chargeNameTagId);
    return json;
}

LoggerDefinition LoggerDefinitionConverter::fromJson(nlohmann::json const& json) {
    LoggerDefinition definition;
    definition.id = json.at("id").get<std::string>();
    for (auto const& tag : ConverterHelper::getArray(json.at("tags"))) {
        definition.tags.push_back(LoggerTag{tag.at("id").get<std::string>(), tag.at("threshold").get<double>()});
    }
    definition.scanRate = ConverterHelper::getInteger<std::uint64_t>(json, "scanRate");
    definition.hasChecksum = json.at("hasChecksum").get<bool>();
    definition.manualTagId = ConverterHelper::getOptional(json, "manualTagId");
    // A missing key and an explicit null both leave the interval unset; any other value has to
    // pass getInteger.
    if (auto const interval = json.find("deleteInterval"); interval != json.end() && !interval->is_null()) {
        definition.deleteInterval = ConverterHelper::getInteger<std::uint32_t>(json, "deleteInterval");
    }
    definition.chargeNameTagId = ConverterHelper::getOptional(json, "chargeNameTagId");
    return definition;
}

}  // namespace OstrelIot
