/*
 * Turns one JSON object into a UserGroup, together with its assigned rights and areas. Both lists
 * keep the order of the JSON, and duplicates are not removed. A list entry without its id or
 * Status throws, so one bad entry fails the whole group.
 */
#include "ostrel/core/TessalWebUserGroupDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

UserGroup TessalWebUserGroupDefinitionConverter::fromJson(nlohmann::json const& element) {
    UserGroup group;
    group.ID = element.at("ID").get<std::string>();
    group.Name = element.at("Name").get<std::string>();
    group.Description = element.at("Description").get<std::string>();
    // The key itself is required even for a group without rights, as at() throws when it is
    // missing.
    for (auto const& right : ConverterHelper::getArray(element.at("AssignedRights"))) {
        group.AssignedRights.push_back(
            UserRight{right.at("RightID").get<std::string>(), right.at("Status").get<std::string>()});
    }
    for (auto const& area : ConverterHelper::getArray(element.at("AssignedAreas"))) {
        group.AssignedAreas.push_back(
            UserArea{area.at("AreaID").get<std::string>(), area.at("Status").get<std::string>()});
    }
    group.TagID = ConverterHelper::getInteger<std::int32_t>(element.at("TagID"));
    return group;
}

}  // namespace OstrelIot
