// The operator front end's forms of users, groups and login results.
#include "UserWebRuntimeConverters.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;

namespace {

// The smallest form the converter accepts here: "languageId" and "groups" are left out on purpose,
// and "id" is null. Each call parses a new object, so a case can change its own without touching
// the next one.
nlohmann::json webUser() {
    return nlohmann::json::parse(R"({"id": null, "name": "carl", "fullName": "Carl", "description": "d",
        "email": "e", "phoneNr": "p", "mobileNr": "m", "notificationType": 2, "password": "pw",
        "changePassword": true, "passwordExpires": true, "isDisabled": false, "identCode": "i"})");
}

TEST(UserWebConverters, UserFromTheFrontEnd) {
    auto const user = TessalWebUserDefinitionWebRuntimeConverter::fromJson(webUser());
    // A null "id" is accepted and reads as empty text, unlike a wrong type in "name", which is
    // refused below.
    EXPECT_EQ(user.ID, "");
    EXPECT_EQ(user.Name, "carl");
    EXPECT_EQ(user.TelNr, "p");
    EXPECT_EQ(user.CellNr, "m");
    EXPECT_EQ(user.NotificationType, 2);
    EXPECT_EQ(user.Password, "pw");
    EXPECT_TRUE(user.ChangePasswordOnNextLogin);
    EXPECT_TRUE(user.PasswordAgeing);
    EXPECT_EQ(user.DefLang, "") << "languageId may be absent";
    EXPECT_TRUE(user.AssignedGroups.empty()) << "groups may be absent";

    struct Case {
        char const* what;
        // Laid over webUser() member by member, so a case states only what differs from the
        // accepted form.
        nlohmann::json change;
        bool accepted;
        std::vector<std::string> groups;
    };
    // The object form lists "b" before "a" yet expects g1, g2: nlohmann::json keeps object members
    // sorted by key, so "a" with g1 is read first. The keys themselves do not reach the list.
    std::vector<Case> const cases{
        {"null password keeps the stored one", {{"password", nullptr}}, true, {}},
        {"groups as an array", {{"groups", {{{"id", "g1"}}, {{"id", "g2"}}}}}, true, {"g1", "g2"}},
        {"groups as an object", {{"groups", {{"b", {{"id", "g2"}}}, {"a", {{"id", "g1"}}}}}}, true, {"g1", "g2"}},
        {"groups null clear the list", {{"groups", nullptr}}, true, {}},
        {"a group given as a plain text", {{"groups", {"g1"}}}, false, {}},
        {"groups as a number", {{"groups", 1}}, false, {}},
        {"identCode missing", {{"identCode", nullptr}}, false, {}},
        {"notificationType as text", {{"notificationType", "2"}}, false, {}},
        {"name as number", {{"name", 5}}, false, {}},
    };
    for (auto const& c : cases) {
        auto json = webUser();
        for (auto const& [key, value] : c.change.items()) {
            // A null identCode in the table stands for a missing member and is erased; any other
            // null, such as that of password or groups, is sent as null.
            if (key == "identCode" && value.is_null())
                json.erase(key);
            else
                json[key] = value;
        }
        if (!c.accepted) {
            EXPECT_ANY_THROW(TessalWebUserDefinitionWebRuntimeConverter::fromJson(json)) << c.what;
            continue;
        }
        auto const converted = TessalWebUserDefinitionWebRuntimeConverter::fromJson(json);
        EXPECT_EQ(converted.AssignedGroups, c.groups) << c.what;
        // A null password comes out as empty text, which leaves it to the receiver to tell "no new
        // password" from a given one.
        EXPECT_EQ(converted.Password, json["password"].is_null() ? "" : "pw") << c.what;
    }
}

// The user's alert notification type is 16 bits: a number past them is
// refused with the value and the range, never stored as its low-order bits.
TEST(UserWebConverters, NotificationTypesPastSixteenBitsAreRefused) {
    struct Case {
        char const* text;
        // Empty for a number that must be refused.
        std::optional<std::int16_t> stored;  // or refused
    };
    // Cutting to the low 16 bits would turn 70000 into 4464 and 4294967297 into 1, both plausible
    // types. A fraction of zero is fine, so 4.0 is 4, but 2.9 is refused rather than rounded.
    Case const cases[] = {
        {"32767", 32767}, {"-32768", -32768}, {"-0.0", 0}, {"4.0", 4},
        {"32768", std::nullopt}, {"-32769", std::nullopt}, {"70000", std::nullopt}, {"4294967297", std::nullopt},
        {"9223372036854775808", std::nullopt}, {"18446744073709551616", std::nullopt}, {"2.9", std::nullopt},
        {"1e300", std::nullopt}, {"true", std::nullopt},
    };
    for (auto const& c : cases) {
        auto json = webUser();
        // Parsed from text so that the number gets the JSON type a real request would give it: 4.0
        // becomes a floating-point value, and so does 18446744073709551616, which no 64-bit
        // integer holds.
        json["notificationType"] = nlohmann::json::parse(c.text);
        if (!c.stored) {
            EXPECT_THROW(TessalWebUserDefinitionWebRuntimeConverter::fromJson(json), std::invalid_argument) << c.text;
            continue;
        }
        EXPECT_EQ(TessalWebUserDefinitionWebRuntimeConverter::fromJson(json).NotificationType, *c.stored) << c.text;
    }
}

TEST(UserWebConverters, UserGroupAndLoginToTheFrontEnd) {
    UserDefinition user;
    user.ID = "u";
    user.Name = "carl";
    user.Password = "secret digest";
    user.IdentCode = "badge";
    user.PasswordHistory = {"old digest"};
    // The groups come from the second argument, not from the user's AssignedGroups; none gives an
    // empty array, not null.
    auto json = TessalWebUserDefinitionWebRuntimeConverter::toJson(user, {});
    EXPECT_EQ(json["groups"], nlohmann::json::array());
    EXPECT_FALSE(json.contains("lastLogin"));
    // The search runs over the whole dumped text, so a secret is found under whatever member name
    // it might appear.
    for (auto const& secret : {"secret digest", "badge", "old digest"}) {
        EXPECT_EQ(json.dump().find(secret), std::string::npos) << secret;
    }
    user.LastLogin = TimePoint{std::chrono::milliseconds(1709280930250)};
    UserGroup group;
    group.ID = "g";
    group.Name = "Operators";
    json = TessalWebUserDefinitionWebRuntimeConverter::toJson(user, {group});
    EXPECT_EQ(json["lastLogin"], "/Date(1709280930250)/");
    // Before 1970 the number is negative, not wrapped to 64 bits.
    user.LastLogin = TimePoint{std::chrono::milliseconds(-86'400'000)};
    // This is one day before the epoch; taken as unsigned it would read 18446744073623151616.
    EXPECT_EQ(TessalWebUserDefinitionWebRuntimeConverter::toJson(user, {})["lastLogin"], "/Date(-86400000)/");
    user.LastLogin = TimePoint{std::chrono::milliseconds(1709280930250)};
    // Still the result converted with the group above, since the conversion in between was not
    // stored in json. A group shows only its id and name here.
    EXPECT_EQ(json["groups"], nlohmann::json::parse(R"([{"id": "g", "name": "Operators"}])"));

    auto groupJson = TessalWebUserGroupDefinitionWebRuntimeConverter::toJson(group);
    EXPECT_TRUE(groupJson["assignedRights"].is_null());
    EXPECT_TRUE(groupJson["assignedAreas"].is_null());
    group.AssignedRights = {{"1", "Granted"}};
    group.AssignedAreas = {{"2", "Denied"}};
    group.TagID = 1011;
    // Comparing whole objects also fails on an extra member, while the order of members does not
    // matter.
    EXPECT_EQ(TessalWebUserGroupDefinitionWebRuntimeConverter::toJson(group), nlohmann::json::parse(R"({"id": "g",
        "name": "Operators", "assignedRights": [{"rightId": "1", "status": "Granted"}],
        "assignedAreas": [{"areaId": "2", "status": "Denied"}], "description": "", "tagId": 1011})"));

    // A refused login still carries every member: areas and rights are empty arrays, where a group
    // without rights gives null.
    UserSession refused;
    refused.errorCode = 2;
    EXPECT_EQ(UserSessionWebRuntimeConverter::toJson(refused), nlohmann::json::parse(R"({"userSessionId": "",
        "name": "", "fullName": "", "expireDays": 0, "changePassword": false, "errorCode": 2, "language": "",
        "areas": [], "rights": []})"));
}

}  // namespace
