/*
 * Translates user records between their C++ structs and the JSON of the operator front end,
 * without keeping any state. Login results and groups only go out, while a user definition goes
 * both ways with different keys: fromJson requires "password" and "identCode", which toJson leaves
 * out, so the output of one is not valid input for the other. Bad input leaves fromJson as an
 * exception before a user is returned, so the caller never gets a half-filled record.
 */
#include "UserWebRuntimeConverters.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/NumberFit.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace OstrelIot::TessalWebserver {

nlohmann::json UserSessionWebRuntimeConverter::toJson(UserSession const& session) {
    // A braced list whose entries are all pairs starting with a string becomes a JSON object, not
    // an array of arrays.
    return {
        {"userSessionId", session.userSessionId},
        {"name", session.name},
        {"fullName", session.fullName},
        {"expireDays", session.expireDays},
        {"changePassword", session.changePassword},
        {"errorCode", session.errorCode},
        {"language", session.language},
        {"areas", session.areas},
        {"rights", session.rights},
    };
}

// The groups come from the caller, as the front end gets their names along with the ids.
nlohmann::json TessalWebUserDefinitionWebRuntimeConverter::toJson(UserDefinition const& user,
                                                                  std::vector<UserGroup> const& groups) {
    // Starts as an array, so a user without groups gets [] and not null.
    auto groupList = nlohmann::json::array();
    for (auto const& group : groups) groupList.push_back({{"id", group.ID}, {"name", group.Name}});
    nlohmann::json json{
        {"id", user.ID},
        {"name", user.Name},
        {"fullName", user.FullName},
        {"description", user.Description},
        {"email", user.Email},
        {"phoneNr", user.TelNr},
        {"mobileNr", user.CellNr},
        {"notificationType", user.NotificationType},
        {"changePassword", user.ChangePasswordOnNextLogin},
        {"passwordExpires", user.PasswordAgeing},
        {"isDisabled", user.IsDisabled},
        {"languageId", user.DefLang},
        {"groups", std::move(groupList)},
    };
    // Without a last login the key is left out altogether, not sent as null.
    if (user.LastLogin) {
        // Signed: a time before 1970 (a controller whose clock was never
        // set) is a negative number, not one near 2^64.
        json["lastLogin"] =
            BasicTimePointHelper::convertDate(user.LastLogin, DateConvertType::JsonDate).get<std::string>();
    }
    return json;
}

namespace {

// Only null turns into an empty string; a number or another type still raises.
std::string textOrEmpty(nlohmann::json const& value) {
    return value.is_null() ? std::string() : value.get<std::string>();
}

}  // namespace

// at() raises for a missing key and get() for a wrong type. Only "languageId" and "groups" may be
// absent, and their fields then keep the defaults of UserDefinition.
UserDefinition TessalWebUserDefinitionWebRuntimeConverter::fromJson(nlohmann::json const& json) {
    UserDefinition user;
    // The key itself must be there, even for a new user; only its value may be null.
    user.ID = textOrEmpty(json.at("id"));
    user.Name = json.at("name").get<std::string>();
    user.FullName = json.at("fullName").get<std::string>();
    user.Description = json.at("description").get<std::string>();
    user.Email = json.at("email").get<std::string>();
    user.TelNr = json.at("phoneNr").get<std::string>();
    user.CellNr = json.at("mobileNr").get<std::string>();
    // Cut to 16 bits, 70000 was stored as 4464.
    auto const notificationType = narrowNumber<std::int16_t>(json.at("notificationType"));
    if (!notificationType.exact()) {
        throw std::invalid_argument("\"notificationType\" " +
                                    fitFault<std::int16_t>(notificationType.fit, json.at("notificationType")));
    }
    user.NotificationType = notificationType.held;
    // Optional but not nullable: a null "languageId" raises, whereas a null "groups" gives an
    // empty list.
    if (json.contains("languageId")) user.DefLang = json.at("languageId").get<std::string>();
    user.Password = textOrEmpty(json.at("password"));
    user.ChangePasswordOnNextLogin = json.at("changePassword").get<bool>();
    user.PasswordAgeing = json.at("passwordExpires").get<bool>();
    user.IsDisabled = json.at("isDisabled").get<bool>();
    if (json.contains("groups")) user.AssignedGroups = createOrModifyUserGroupsFromJson(json.at("groups"));
    user.IdentCode = json.at("identCode").get<std::string>();
    return user;
}

std::vector<std::string> TessalWebUserDefinitionWebRuntimeConverter::createOrModifyUserGroupsFromJson(
    nlohmann::json const& json) {
    if (json.is_null()) return {};
    // Stops a plain value such as a string or number here with a clear message, before the loop
    // looks for "id" in it.
    if (!json.is_array() && !json.is_object()) throw std::invalid_argument("groups are no list");
    std::vector<std::string> ids;
    // Iterating an object visits its values, so {"a":{"id":"7"}} and [{"id":"7"}] both give "7".
    // Duplicates are kept, and one entry without a text id fails the whole list.
    for (auto const& group : json) ids.push_back(group.at("id").get<std::string>());
    return ids;
}

nlohmann::json TessalWebUserGroupDefinitionWebRuntimeConverter::toJson(UserGroup const& group) {
    nlohmann::json rights;  // null when the group has none
    for (auto const& right : group.AssignedRights) {
        // The first push_back turns the null into an array; a group without rights thus sends
        // null, unlike the user's groups, which are [] when empty.
        rights.push_back({{"rightId", right.RightID}, {"status", right.Status}});
    }
    // Null without areas, by the same rule as the rights.
    nlohmann::json areas;
    for (auto const& area : group.AssignedAreas) areas.push_back({{"areaId", area.AreaID}, {"status", area.Status}});
    return {
        {"id", group.ID},
        {"name", group.Name},
        {"assignedRights", std::move(rights)},
        {"assignedAreas", std::move(areas)},
        {"description", group.Description},
        {"tagId", group.TagID},
    };
}

}  // namespace OstrelIot::TessalWebserver
