/*
 * Turns one JSON object into a LoggerDefinition, with the scan period brought to a single unit.
 * The scanUnit text picks a factor, and scanRate times that factor is the stored period. Missing
 * required keys and unknown units throw, so no partial definition is returned.
 */
#include "ostrel/core/TessalWebLoggerDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"
#include "ostrel/core/LogText.hpp"

#include <limits>
#include <stdexcept>

namespace OstrelIot {

// Factors to milliseconds, so a scanRate of 5 in "Second" becomes 5000; the names match in exact
// case.
std::unordered_map<std::string, std::uint64_t> const TessalWebLoggerDefinitionConverter::_scanUnitFactors{
    {"Second", 1000},
    {"Minute", 60000},
    {"Hour", 3600000},
};

LoggerDefinition TessalWebLoggerDefinitionConverter::fromJson(nlohmann::json const& element) {
    LoggerDefinition definition;
    definition.id = element.at("guid").get<std::string>();
    definition.hasChecksum = element.at("useChecksum").get<bool>();
    definition.chargeNameTagId = ConverterHelper::getOptional(element, "chargeNameTagId");
    definition.manualTagId = ConverterHelper::getOptional(element, "manualTagId");
    // Missing or null leaves deleteInterval as the definition was built.
    if (auto const interval = element.find("deleteInterval"); interval != element.end() && !interval->is_null()) {
        definition.deleteInterval = ConverterHelper::getInteger<std::uint32_t>(*interval);
    }
    auto const& unit = element.at("scanUnit").get_ref<std::string const&>();
    auto const found = _scanUnitFactors.find(unit);
    if (found == _scanUnitFactors.end()) {
        throw std::out_of_range("scanUnit " + quotedForLog(unit) + " is none of \"Second\", \"Minute\", \"Hour\"");
    }
    auto const factor = found->second;
    // A product past 64 bits saturates rather than wrapping round to a
    // short period: the bounds then refuse it as too long.
    auto const scanRate = ConverterHelper::getInteger<std::uint64_t>(element.at("scanRate"));
    // Dividing the maximum tests for overflow without causing it: for "Hour" the quotient is
    // 5124095576030, so a scanRate of 5124095576031 saturates. The division needs every factor in
    // the table to be nonzero.
    definition.scanRate = scanRate > std::numeric_limits<std::uint64_t>::max() / factor
                              ? std::numeric_limits<std::uint64_t>::max()
                              : scanRate * factor;
    // A logger without tags is written either without the key or with null.
    if (auto const tags = element.find("loggerTags"); tags != element.end() && !tags->is_null()) {
        for (auto const& tag : ConverterHelper::getArray(*tags)) {
            definition.tags.push_back(
                LoggerTag{tag.at("tagId").get<std::string>(), tag.at("swellValue").get<double>()});
        }
    }
    return definition;
}

}  // namespace OstrelIot
