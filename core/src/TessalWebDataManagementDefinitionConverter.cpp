/*
 * Turns one JSON object into a DataManagementDefinition. A required key that is missing, or a
 * headerType text without an entry in dataHeaderTypes, throws, so the caller gets a complete
 * definition or none.
 */
#include "ostrel/core/TessalWebDataManagementDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

DataManagementDefinition TessalWebDataManagementDefinitionConverter::fromJson(nlohmann::json const& element) {
    DataManagementDefinition definition;
    definition.id = element.at("id").get<std::string>();
    definition.name = element.at("name").get<std::string>();
    definition.headerType = DataManagementDefinition::dataHeaderTypes.at(element.at("headerType").get<std::string>());
    definition.checksum = element.at("checksum").get<bool>();
    // Both a missing key and a null leave fdaConform as the definition was built.
    if (auto const fda = element.find("fdaConform"); fda != element.end() && !fda->is_null()) {
        definition.fdaConform = fda->get<bool>();
    }
    for (auto const& tag : ConverterHelper::getArray(element.at("tags"))) {
        definition.tags.push_back(
            LoggedTag{tag.at("tagId").get<std::string>(), tag.at("dbColumName").get<std::string>()});
    }
    return definition;
}

}  // namespace OstrelIot
