/*
 * Converts a user between its JSON object and UserDefinition, in both directions. toJson writes
 * the same keys that fromJson reads, so a field added to one has to be added to the other or it is
 * lost when a user is saved and loaded. Dates and group lists have their own pairs of helpers,
 * each pair agreeing on one JSON form. Reading throws on a missing required key, while a few keys
 * may be absent.
 */
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"

#include "ostrel/core/BasicTimePointHelper.hpp"
#include "ostrel/core/ConverterHelper.hpp"

namespace OstrelIot {

namespace {

// An empty text means "never"; any other text is a date, and one that does
// not parse reads as the epoch.
std::optional<TimePoint> readDate(nlohmann::json const& element, char const* key) {
    // A missing key also reads as "never", but a null does not: get_ref throws when the value is
    // not a string.
    if (!element.contains(key)) {
        return std::nullopt;
    }
    auto const& text = element.at(key).get_ref<std::string const&>();
    if (text.empty()) {
        return std::nullopt;
    }
    // The epoch is a real value in the optional, so a date that did not parse is written back by
    // writeDate as a date and not as an empty text.
    return BasicTimePointHelperConv::fromString(text);
}

// No time becomes the empty text, which readDate turns back into no time. A time whose year
// toIsoText refuses throws, and toJson fails with it.
nlohmann::json writeDate(std::optional<TimePoint> const& time) {
    return time ? BasicTimePointHelper::toIsoText(*time) : std::string();
}

}  // namespace

UserDefinition TessalWebUserDefinitionConverter::fromJson(nlohmann::json const& element) {
    UserDefinition user;
    user.ID = element.at("ID").get<std::string>();
    user.Password = element.at("Password").get<std::string>();
    user.Name = element.at("Name").get<std::string>();
    user.FullName = element.at("FullName").get<std::string>();
    user.Email = element.at("Email").get<std::string>();
    user.TelNr = element.at("TelNr").get<std::string>();
    user.CellNr = element.at("CellNr").get<std::string>();
    user.DefLang = element.at("DefLang").get<std::string>();
    user.Description = element.at("Description").get<std::string>();
    user.NotificationType = ConverterHelper::getInteger<std::int16_t>(element.at("NotificationType"));
    user.AssignedGroups = convertAssignedGroupFromJson(element.at("AssignedGroups"));
    user.PasswordAgeing = element.at("PasswordAgeing").get<bool>();
    user.IsRuntimeUser = element.at("IsRuntimeUser").get<bool>();
    user.FailedLoginCount = ConverterHelper::getInteger<std::int16_t>(element.at("FailedLoginCount"));
    user.ChangePasswordOnNextLogin = element.at("ChangePasswordOnNextLogin").get<bool>();
    user.LastLogin = readDate(element, "LastLogin");
    user.LastPasswordChange = readDate(element, "LastPasswordChange");
    // If the key is absent, IsDisabled keeps the value the definition was built with; a null is
    // not treated as absent and throws.
    if (element.contains("IsDisabled")) {
        user.IsDisabled = element.at("IsDisabled").get<bool>();
    }
    if (element.contains("PasswordHistory")) {
        user.PasswordHistory = element.at("PasswordHistory").get<std::vector<std::string>>();
    }
    user.IdentCode = element.at("IdentCode").get<std::string>();
    return user;
}

// The list consists of pairs that start with a string, which the JSON library turns into an
// object, not an array of arrays.
nlohmann::json TessalWebUserDefinitionConverter::toJson(UserDefinition const& user) {
    return {
        {"ID", user.ID},
        {"Password", user.Password},
        {"Name", user.Name},
        {"FullName", user.FullName},
        {"Email", user.Email},
        {"TelNr", user.TelNr},
        {"CellNr", user.CellNr},
        {"DefLang", user.DefLang},
        {"Description", user.Description},
        {"NotificationType", user.NotificationType},
        {"AssignedGroups", convertAssignedGroupToJson(user.AssignedGroups)},
        {"PasswordAgeing", user.PasswordAgeing},
        {"IsRuntimeUser", user.IsRuntimeUser},
        {"FailedLoginCount", user.FailedLoginCount},
        {"ChangePasswordOnNextLogin", user.ChangePasswordOnNextLogin},
        {"LastLogin", writeDate(user.LastLogin)},
        {"LastPasswordChange", writeDate(user.LastPasswordChange)},
        {"IsDisabled", user.IsDisabled},
        {"PasswordHistory", user.PasswordHistory},
        {"IdentCode", user.IdentCode},
    };
}

// A null or empty list gives no groups, since the loop has nothing to visit. An entry without
// GroupID throws.
std::vector<std::string> TessalWebUserDefinitionConverter::convertAssignedGroupFromJson(nlohmann::json const& groups) {
    std::vector<std::string> ids;
    // The tool writes an array; an object's values are taken in key order.
    for (auto const& group : groups) {
        ids.push_back(group.at("GroupID").get<std::string>());
    }
    return ids;
}

nlohmann::json TessalWebUserDefinitionConverter::convertAssignedGroupToJson(std::vector<std::string> const& groups) {
    // Starting from an explicit array makes a user without groups come out as [] and not as null.
    nlohmann::json json = nlohmann::json::array();
    for (auto const& id : groups) {
        json.push_back({{"GroupID", id}});
    }
    return json;
}

}  // namespace OstrelIot
