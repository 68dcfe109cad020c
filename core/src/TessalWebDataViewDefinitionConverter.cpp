/*
 * Turns one JSON object into a DataViewDefinition: id and dataManagementId must be present as
 * strings or the call throws, while the two filter ids go through getOptional.
 */
#include "ostrel/core/TessalWebDataViewDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

DataViewDefinition TessalWebDataViewDefinitionConverter::fromJson(nlohmann::json const& element) {
    DataViewDefinition view;
    view.id = element.at("id").get<std::string>();
    view.dataManagementId = element.at("dataManagementId").get<std::string>();
    view.selectionFilterId = ConverterHelper::getOptional(element, "selectionFilterId");
    view.dataFilterId = ConverterHelper::getOptional(element, "dataFilterId");
    return view;
}

}  // namespace OstrelIot
