/*
 * Checks how users, user groups and the two kinds of policy are read from JSON, and for users also
 * how they are written back. The user tests start from one valid element and change or remove
 * single keys, so each failure has one cause. The exception type matters throughout:
 * json::out_of_range stands for an absent key, json::type_error for a value of the wrong type, and
 * std::out_of_range for a policy ID that is not in its table.
 */
#include "ostrel/core/TessalWebUserAccountPolicyDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserGroupDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserPasswordPolicyDefinitionConverter.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Holds just the 16 required keys. IsDisabled, PasswordHistory, LastLogin and LastPasswordChange
// are left out, so that the tests can show their defaults and add them one at a time.
json userElement() {
    return {{"ID", "9df6ff91"},
            {"Password", "/plvAREhzZu5DSxEybPqDa8iow1="},
            {"Name", "operator"},
            {"FullName", "Olivia Operator"},
            {"Email", "operator@example.com"},
            {"TelNr", "+49 30 1234567"},
            {"CellNr", ""},
            {"DefLang", "de-DE"},
            {"Description", ""},
            {"NotificationType", 2},
            {"AssignedGroups", {{{"GroupID", "g1"}}, {{"GroupID", "g2"}}}},
            {"PasswordAgeing", true},
            {"IsRuntimeUser", false},
            {"FailedLoginCount", 1},
            {"ChangePasswordOnNextLogin", false},
            {"IdentCode", "BADGE-0042"}};
}

// Starts from the converted element and then sets the four optional fields, so a round trip covers
// the whole user with values that differ from the defaults.
UserDefinition fullUser() {
    UserDefinition user = TessalWebUserDefinitionConverter::fromJson(userElement());
    user.IsDisabled = true;
    user.PasswordHistory = {"a=", "b="};
    user.LastLogin = TimePoint{milliseconds{1683195630250}};
    user.LastPasswordChange = TimePoint{milliseconds{1000}};
    return user;
}

}  // namespace

TEST(TessalWebUserDefinitionConverter, ReadsTheElement) {
    auto const user = TessalWebUserDefinitionConverter::fromJson(userElement());
    EXPECT_EQ(user.ID, "9df6ff91");
    EXPECT_EQ(user.Password, "/plvAREhzZu5DSxEybPqDa8iow1=");
    EXPECT_EQ(user.FullName, "Olivia Operator");
    EXPECT_EQ(user.NotificationType, 2);
    EXPECT_EQ(user.AssignedGroups, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_TRUE(user.PasswordAgeing);
    EXPECT_EQ(user.FailedLoginCount, 1);
    EXPECT_EQ(user.IdentCode, "BADGE-0042");
    // From here on the optional keys: absent ones give false, an empty history and no date,
    // without an exception.
    EXPECT_FALSE(user.IsDisabled);
    EXPECT_TRUE(user.PasswordHistory.empty());
    EXPECT_FALSE(user.LastLogin);
    EXPECT_FALSE(user.LastPasswordChange);
}

TEST(TessalWebUserDefinitionConverter, RoundTripWithMillisecondDates) {
    auto const user = fullUser();
    auto const written = TessalWebUserDefinitionConverter::toJson(user);
    // The 16 required keys and the 4 optional ones; the writer leaves none out.
    EXPECT_EQ(written.size(), 20u);
    // 1683195630250 ms since 1970 is 10:20:30.250 UTC on 4 May 2023. The text carries no zone
    // suffix, so reading must take it as UTC again.
    EXPECT_EQ(written["LastLogin"], "2023-05-04T10:20:30.250");
    // 1000 ms is one second after the epoch; the three digits of the fraction are written even
    // when they are zero.
    EXPECT_EQ(written["LastPasswordChange"], "1970-01-01T00:00:01.000");
    EXPECT_EQ(written["AssignedGroups"], json::parse(R"([{"GroupID":"g1"},{"GroupID":"g2"}])"));
    EXPECT_EQ(written["PasswordHistory"], json::parse(R"(["a=","b="])"));
    EXPECT_TRUE(written["NotificationType"].is_number_integer());
    EXPECT_EQ(TessalWebUserDefinitionConverter::fromJson(written), user);
    // Once more through indented text, which also covers the escaping and parsing of the values.
    EXPECT_EQ(TessalWebUserDefinitionConverter::fromJson(json::parse(written.dump(4))), user);
    // Keys come out in byte order.
    EXPECT_EQ(written.begin().key(), "AssignedGroups");

    UserDefinition empty;
    auto const emptyJson = TessalWebUserDefinitionConverter::toJson(empty);
    // Empty lists have to be written as empty arrays; a null here would not be equal to
    // json::array().
    EXPECT_EQ(emptyJson["AssignedGroups"], json::array());
    EXPECT_EQ(emptyJson["PasswordHistory"], json::array());
    // Even a default user can be read back, since the writer supplies every required key.
    EXPECT_EQ(TessalWebUserDefinitionConverter::fromJson(emptyJson), empty);
}

TEST(TessalWebUserDefinitionConverter, DatesEmptyMissingOrUnparsable) {
    auto e = userElement();
    // One date is an empty text and the other is absent; both mean that there is no date, and both
    // are written as an empty text.
    e["LastPasswordChange"] = "";
    auto user = TessalWebUserDefinitionConverter::fromJson(e);
    EXPECT_FALSE(user.LastLogin);
    EXPECT_FALSE(user.LastPasswordChange);
    auto const written = TessalWebUserDefinitionConverter::toJson(user);
    EXPECT_EQ(written["LastLogin"], "");
    EXPECT_EQ(written["LastPasswordChange"], "");

    e["LastLogin"] = "yesterday";
    // Unreadable text does not throw and does not count as absent: the field holds the epoch, time
    // point zero. Code that tests only whether a date is set will see one here.
    EXPECT_EQ(TessalWebUserDefinitionConverter::fromJson(e).LastLogin, TimePoint{});
    e["LastLogin"] = "2024-03-01T08:15:30";
    // The fraction may be missing on input: 08:15:30 UTC on 1 March 2024 is 1709280930 seconds,
    // thus 1709280930000 ms.
    EXPECT_EQ(TessalWebUserDefinitionConverter::fromJson(e).LastLogin, TimePoint{milliseconds{1709280930000}});
    e["LastLogin"] = nullptr;
    // A null is neither absent nor empty, so it is refused as a wrong type.
    EXPECT_THROW(TessalWebUserDefinitionConverter::fromJson(e), json::type_error);
}

TEST(TessalWebUserDefinitionConverter, OptionalKeysMustHoldTheirTypeWhenPresent) {
    auto e = userElement();
    // Optional means that the key may be absent, not that it may be null.
    e["IsDisabled"] = nullptr;
    EXPECT_THROW(TessalWebUserDefinitionConverter::fromJson(e), json::type_error);
    e["IsDisabled"] = true;
    EXPECT_TRUE(TessalWebUserDefinitionConverter::fromJson(e).IsDisabled);
    // IsDisabled is valid by now, so only the number among the texts can cause the exception.
    e["PasswordHistory"] = {"x", 1};
    EXPECT_THROW(TessalWebUserDefinitionConverter::fromJson(e), json::type_error);
}

TEST(TessalWebUserDefinitionConverter, RequiredKeys) {
    for (auto const* key : {"ID", "Password", "Name", "FullName", "Email", "TelNr", "CellNr", "DefLang", "Description",
                            "NotificationType", "AssignedGroups", "PasswordAgeing", "IsRuntimeUser", "FailedLoginCount",
                            "ChangePasswordOnNextLogin", "IdentCode"}) {
        // A fresh copy for each key, otherwise the keys erased earlier would already cause the
        // exception.
        auto e = userElement();
        e.erase(key);
        EXPECT_THROW(TessalWebUserDefinitionConverter::fromJson(e), json::out_of_range) << key;
    }
    auto e = userElement();
    // The first group stays valid, so the check has to reach every entry and not just the first.
    e["AssignedGroups"][1] = json{{"Group", "g2"}};
    EXPECT_THROW(TessalWebUserDefinitionConverter::fromJson(e), json::out_of_range);
    e["AssignedGroups"] = "g1";
    EXPECT_THROW(TessalWebUserDefinitionConverter::fromJson(e), json::type_error);
}

TEST(TessalWebUserDefinitionConverter, AssignedGroupsAlsoFromAnObjectsValues) {
    // The library keeps object keys sorted, so "a" is visited before "b" and g1 comes first
    // although it is written second. The keys themselves are dropped.
    EXPECT_EQ(TessalWebUserDefinitionConverter::convertAssignedGroupFromJson(
                  json{{"b", {{"GroupID", "g2"}}}, {"a", {{"GroupID", "g1"}}}}),
              (std::vector<std::string>{"g1", "g2"}));
    EXPECT_TRUE(TessalWebUserDefinitionConverter::convertAssignedGroupFromJson(json::array()).empty());
    EXPECT_EQ(TessalWebUserDefinitionConverter::convertAssignedGroupToJson({}), json::array());
}

TEST(TessalWebUserGroupDefinitionConverter, ReadsRightsAreasAndTag) {
    json const element = {
        {"ID", "g1"},
        {"Name", "Operators"},
        {"Description", "Run the line"},
        {"AssignedRights", {{{"RightID", "1"}, {"Status", "Granted"}}, {{"RightID", "3"}, {"Status", "Denied"}}}},
        {"AssignedAreas", {{{"AreaID", "2"}, {"Status", "Granted"}}}},
        {"TagID", 1011}};
    auto const group = TessalWebUserGroupDefinitionConverter::fromJson(element);
    // The initializer takes rights and areas before the description, unlike the order of the
    // element above.
    EXPECT_EQ(
        group,
        (UserGroup{"g1", "Operators", {{"1", "Granted"}, {"3", "Denied"}}, {{"2", "Granted"}}, "Run the line", 1011}));
    for (auto const* key : {"ID", "Name", "Description", "AssignedRights", "AssignedAreas", "TagID"}) {
        auto e = element;
        e.erase(key);
        EXPECT_THROW(TessalWebUserGroupDefinitionConverter::fromJson(e), json::out_of_range) << key;
    }
    auto e = element;
    // Required keys hold inside the nested entries as well: a right without its status makes the
    // whole group fail.
    e["AssignedRights"][0].erase("Status");
    EXPECT_THROW(TessalWebUserGroupDefinitionConverter::fromJson(e), json::out_of_range);
    e = element;
    // The digits are not converted; a tag ID given as text is a wrong type.
    e["TagID"] = "1011";
    EXPECT_THROW(TessalWebUserGroupDefinitionConverter::fromJson(e), json::type_error);
}

TEST(TessalWebUserPolicyDefinitionConverters, TypesFromTheirTables) {
    auto const password =
        TessalWebUserPasswordPolicyDefinitionConverter::fromJson(json{{"ID", "9"}, {"Name", "History"}, {"Value", 3}});
    // The ID is a text in the JSON and is looked up in a table, "9" giving the enum value 9.
    EXPECT_EQ(password.type, static_cast<UserPasswordPolicyType>(9));
    EXPECT_EQ(password.name, "History");
    EXPECT_EQ(password.value, 3u);
    EXPECT_EQ(TessalWebUserPasswordPolicyDefinitionConverter::passwordPolicyType.size(), 9u);
    // "10" is the first ID past the nine entries. The exception is std::out_of_range from the
    // lookup; the library's json::out_of_range is an unrelated class, so the two cannot be mixed
    // up here.
    EXPECT_THROW(
        TessalWebUserPasswordPolicyDefinitionConverter::fromJson(json{{"ID", "10"}, {"Name", ""}, {"Value", 0}}),
        std::out_of_range);

    auto const account =
        TessalWebUserAccountPolicyDefinitionConverter::fromJson(json{{"ID", "1"}, {"Name", "Lock"}, {"Value", -1}});
    EXPECT_EQ(account.type, static_cast<UserAccountPolicyType>(1));
    // Account policy values are signed and keep -1, whereas the password policy value is compared
    // as unsigned.
    EXPECT_EQ(account.value, -1);
    EXPECT_THROW(TessalWebUserAccountPolicyDefinitionConverter::fromJson(json{{"ID", "2"}, {"Name", ""}, {"Value", 0}}),
                 std::out_of_range);
    // The numeric 1 is not accepted in place of the text "1", although the table knows that ID.
    EXPECT_THROW(TessalWebUserAccountPolicyDefinitionConverter::fromJson(json{{"ID", 1}, {"Name", ""}, {"Value", 0}}),
                 json::type_error);
    EXPECT_THROW(TessalWebUserAccountPolicyDefinitionConverter::fromJson(json{{"ID", "1"}, {"Value", 0}}),
                 json::out_of_range);
}
