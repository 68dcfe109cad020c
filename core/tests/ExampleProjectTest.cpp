// The example project is the fixture of the integration tests: every file
// must load with the readers the host uses, and every reference between the
// files must name something that exists.
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TessalLanguageInformationConverter.hpp"
#include "ostrel/core/TessalWebAlertDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataManagementDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataViewDefinitionConverter.hpp"
#include "ostrel/core/TessalWebLoggerDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTaskDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserAccountPolicyDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserGroupDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserPasswordPolicyDefinitionConverter.hpp"
#include "ostrel/testing/ExampleProject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

using namespace OstrelIot;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Converts the elements of one array in the file's order, on which the tests rely when they pick
// entries by index. A missing member throws, so it cannot pass for an empty list.
template <typename T, typename Converter>
std::vector<T> readList(char const* file, char const* member, Converter convert) {
    // Kept in a variable because the loop walks a reference into it; a temporary document could be
    // gone before the first element is read.
    auto const content = Testing::readExampleJson(file);
    std::vector<T> list;
    for (auto const& element : content.at(member)) {
        list.push_back(convert(element));
    }
    return list;
}

// Loads the tags afresh before each test, since the project's other files refer to them. A test
// reads its own file and hands the element ids it finds to expectElement.
class ExampleProject : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& tag : readList<TagDefinition>("Tags.json", "Tags", TessalWebTagDefinitionConverter::fromJson)) {
            // The map's pair builds its key first, so the id is copied before the tag is moved
            // from. If two tags had the same id, the first would stay.
            tags.emplace(tag.id, std::move(tag));
        }
    }

    // A unique element id names an element of an existing tag.
    void expectElement(std::string const& uniqueId, std::optional<TagType> type = std::nullopt) const {
        // "2_9_1", for example, is element 1 of the tag "2_9".
        auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(uniqueId);
        auto const tag = tags.find(tagId);
        // A failed ASSERT leaves this method but not the test that called it. It has to come
        // before the lines below, which read through the iterator.
        ASSERT_NE(tag, tags.end()) << uniqueId;
        // A size of 0 still means one element, so index 0 is valid for it.
        EXPECT_LT(index, std::max(tag->second.arraySize, 1u)) << uniqueId;
        if (type) {
            EXPECT_EQ(tag->second.type, *type) << uniqueId;
        }
    }

    std::map<std::string, TagDefinition> tags;
};

}  // namespace

TEST_F(ExampleProject, ProjectListAndVisualisation) {
    EXPECT_EQ(json::parse(Testing::readTextFile(Testing::sourceDirectory() / "examples/projects/projects.json")),
              json::array({"ExamplePlant"}));
    auto const configJs = Testing::readTextFile(Testing::exampleProjectFolder() / "RorEdur/config.js");
    std::smatch match;
    // The match points into configJs, which therefore has to outlive it. The pattern asks for no
    // closing quote, so text after the third number would not fail the test.
    ASSERT_TRUE(std::regex_search(configJs, match, std::regex(R"(buildVersion: '(\d+\.\d+\.\d+))")));
    // The runtime version the project is made for: this one's.
    EXPECT_EQ(match[1], "6.4.5");
    ASSERT_TRUE(std::regex_search(configJs, match, std::regex("projectName: '(.*)'")));
    EXPECT_EQ(match[1], "ExamplePlant");
    EXPECT_TRUE(fs::is_regular_file(Testing::exampleProjectFolder() / "RorEdur/index.htm"));
    auto const pictures = Testing::readExampleJson("RorEdur/config.json").at("pictures");
    ASSERT_EQ(pictures.size(), 3u);
    // Compares the whole entry, so an additional member in it would fail as well.
    EXPECT_EQ(pictures[1], (json{{"name", "Trend"}, {"number", 2}}));
    EXPECT_EQ(Testing::readExampleJson("Config.json").at("Alert.LogDepth").get<unsigned>(), 30u);
}

TEST_F(ExampleProject, TagsCoverEveryKind) {
    std::set<TagType> types;
    std::set<IOType> ioTypes;
    // One tag of each sort is enough; the flags stay set once such a tag has been seen.
    bool array = false, local = false, scaled = false;
    for (auto const& [id, tag] : tags) {
        types.insert(tag.type);
        ioTypes.insert(tag.ioType);
        array = array || tag.arraySize > 1;
        local = local || tag.local;
        // A tag counts as scaled when the upper ends of its two ranges differ. Tags without
        // numeric values are passed over.
        scaled = scaled || (tag.numericValue && tag.numericValue->maxExternal != tag.numericValue->maxInternal);
    }
    // The sets hold distinct kinds, so these sizes show that three types and four IO types occur,
    // however many tags share them.
    EXPECT_EQ(types.size(), 3u);
    EXPECT_EQ(ioTypes.size(), 4u);
    EXPECT_TRUE(array && local && scaled);
    for (auto const* name :
         {"DefaultNumericVariable", "DefaultStringVariable", "DefaultBooleanVariable", "StaticBooleanOn",
          "StaticBooleanOff", "__Current_UTCTime", "__System_RuntimeVersion", "__CurrentUser_FullName",
          "__CurrentUser_IsOnline", "__Alert_Language", "__Alert_LastText", "__Alert_Count", "__CurrentLanguage"}) {
        // The map is keyed by id, so a name has to be searched for among the values.
        EXPECT_TRUE(std::any_of(tags.begin(), tags.end(), [&](auto const& entry) { return entry.second.name == name; }))
            << name;
    }
}

TEST_F(ExampleProject, ModbusTagsUseConfiguredConnections) {
    auto const file = Testing::readExampleJson("driver-modbus/configuration.json");
    std::set<std::string> connections;
    for (auto const& connection : file.at("serviceParameter").at("connections")) {
        connections.insert(connection.at("name").get<std::string>());
        // The default of "" turns a missing address or port into a readable mismatch instead of an
        // exception. The port is stored as a text, not as a number.
        EXPECT_TRUE(connection.at("parameters").contains("UnitId"));
        // Every connection reaches the simulated device that scripts/run.sh starts.
        EXPECT_EQ(connection.at("parameters").value("HostAddress", ""), "127.0.0.1") << connection;
        EXPECT_EQ(connection.at("parameters").value("PortNumber", ""), "5020") << connection;
    }
    // The comparison is exact: a connection added to the file has to be added here too.
    EXPECT_EQ(connections, (std::set<std::string>{"Dosing", "Plant"}));
    for (auto const& [id, tag] : tags) {
        if (tag.driver == "driver-modbus") {
            // A tag of this driver without a "Connection" makes at() throw, which ends the test.
            EXPECT_EQ(connections.count(tag.driverParameters.at("Connection")), 1u) << id;
            // The parameter that must be present depends on the tag's type: "Bit Adresse" for a
            // Boolean, "Datentype" for a number and "Encoding" for a text. The keys must match the
            // project file letter for letter.
            EXPECT_EQ(tag.driverParameters.count(tag.type == TagType::Boolean   ? "Bit Adresse"
                                                 : tag.type == TagType::Numeric ? "Datentype"
                                                                                : "Encoding"),
                      1u)
                << id;
        }
    }
}

// Besides the values, this test checks that each logger comes back equal after a trip through the
// runtime's own JSON, which is a different form from the designer's file.
TEST_F(ExampleProject, LoggersReadAndSurviveTheRuntimeForm) {
    auto const loggers = readList<LoggerDefinition>("DataLoggerConfig.json", "dataLoggers",
                                                    TessalWebLoggerDefinitionConverter::fromJson);
    ASSERT_EQ(loggers.size(), 4u);
    EXPECT_EQ(loggers[0].scanRate, 5000u);
    EXPECT_EQ(loggers[0].deleteInterval, 30u);
    EXPECT_EQ(loggers[1].scanRate, 60000u);
    EXPECT_TRUE(loggers[1].hasChecksum);
    EXPECT_EQ(loggers[1].manualTagId, "1_8_0");
    EXPECT_EQ(loggers[1].chargeNameTagId, "3_7_0");
    // No interval at all, which is not the same as an interval of 0 days.
    EXPECT_FALSE(loggers[1].deleteInterval);
    // The rates are in milliseconds whatever unit the file uses; this one is an hour.
    EXPECT_EQ(loggers[2].scanRate, 3600000u);
    EXPECT_EQ(loggers[3].scanRate, 1000u);
    EXPECT_EQ(loggers[3].deleteInterval, 7u);
    for (auto const& logger : loggers) {
        // A field that either direction drops shows up here as soon as a logger holds something
        // other than the default in it.
        EXPECT_EQ(LoggerDefinitionConverter::fromJson(LoggerDefinitionConverter::toJson(logger)), logger);
        for (auto const& tag : logger.tags) {
            expectElement(tag.id);
        }
        if (logger.manualTagId) {
            // Logged elements may be of any type, but the manual trigger has to be a Boolean and
            // the charge name a text.
            expectElement(*logger.manualTagId, TagType::Boolean);
        }
        if (logger.chargeNameTagId) {
            expectElement(*logger.chargeNameTagId, TagType::String);
        }
    }
}

TEST_F(ExampleProject, AlertsWithTheirLanguages) {
    // The languages have to be read first, because the alert converter needs them as its second
    // argument. The lambda below supplies them, since readList passes just the element.
    auto const languages =
        readList<LanguageInformation>("LanguageConfig.json", "Languages", TessalLanguageInformationConverter::fromJson);
    EXPECT_EQ(languages, (std::vector<LanguageInformation>{{"1", "en-US"}, {"49", "de-DE"}}));
    auto const alerts = readList<AlertDefinition>("Messages.json", "messages", [&](json const& element) {
        return TessalWebAlertDefinitionConverter::fromJson(element, languages);
    });
    ASSERT_EQ(alerts.size(), 9u);
    std::set<ActiveType> kinds;
    for (auto const& alert : alerts) {
        kinds.insert(alert.activeState);
        // Texts are keyed by language number. With three entries, among them 0, 1 and 49, there is
        // no room for a further language.
        EXPECT_EQ(alert.texts.size(), 3u) << alert.number;
        EXPECT_TRUE(alert.texts.count(0) && alert.texts.count(1) && alert.texts.count(49)) << alert.number;
        EXPECT_FALSE(alert.triggerParameters.empty()) << alert.number;
        for (auto const& parameter : alert.triggerParameters) {
            // Kind 0 names an element. A parameter of kind 1 carries a fixed value and may have an
            // empty tag id, as the limit of 60 further down does, so looking it up would fail.
            if (parameter.kind == 0) {
                expectElement(parameter.tagId);
            }
        }
        // These four references are optional and follow one rule: an unset one is skipped, a set
        // one must name a Boolean element.
        for (auto const& tag : {alert.messageDisplayTag, alert.acknowledgementTag, alert.acknowledgementStateTag,
                                alert.disableMessageTriggering}) {
            if (tag) {
                expectElement(*tag, TagType::Boolean);
            }
        }
    }
    EXPECT_EQ(kinds.size(), 4u);
    // The last alert leaves its second parameter unused: the limit moves up.
    EXPECT_EQ(alerts[4].triggerParameters,
              (std::vector<TriggerParameter>{{"2_9_1", TagValue(), 0}, {"", TagValue(60.0), 1}}));
    // The placeholder between the percent signs has to come through unchanged, as does the umlaut.
    EXPECT_EQ(alerts[0].texts.at(49), "Tankf\u00fcllstand hoch: %NTankLevel% Prozent");
}

TEST_F(ExampleProject, UsersGroupsAndPolicies) {
    auto const users =
        readList<UserDefinition>("UserManagementConfig.json", "Users", TessalWebUserDefinitionConverter::fromJson);
    auto const groups =
        readList<UserGroup>("UserManagementConfig.json", "Groups", TessalWebUserGroupDefinitionConverter::fromJson);
    auto const accountPolicies = readList<UserAccountPolicy>("UserManagementConfig.json", "AccountPolicies",
                                                             TessalWebUserAccountPolicyDefinitionConverter::fromJson);
    auto const passwordPolicies = readList<UserPasswordPolicy>(
        "UserManagementConfig.json", "PasswordPolicies", TessalWebUserPasswordPolicyDefinitionConverter::fromJson);
    ASSERT_EQ(users.size(), 4u);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(accountPolicies.size(), 1u);
    EXPECT_EQ(passwordPolicies.size(), 9u);

    // Filled from the groups before the users are looked at, because each user's assignments are
    // checked against it.
    std::set<std::string> groupIds;
    for (auto const& group : groups) {
        groupIds.insert(group.ID);
        // Groups refer to a tag by its designer id, not by the id that keys the map, hence the
        // search through the values.
        auto const tag = std::find_if(tags.begin(), tags.end(),
                                      [&](auto const& entry) { return entry.second.designerTagId == group.TagID; });
        ASSERT_NE(tag, tags.end()) << group.Name;
        EXPECT_EQ(tag->second.type, TagType::Boolean) << group.Name;
        EXPECT_TRUE(tag->second.local) << group.Name;
    }
    for (auto const& user : users) {
        EXPECT_EQ(user.Password.size(), 28u) << user.Name;
        for (auto const& group : user.AssignedGroups) {
            EXPECT_EQ(groupIds.count(group), 1u) << user.Name;
        }
        // User management writes its users back in the same form.
        EXPECT_EQ(TessalWebUserDefinitionConverter::fromJson(TessalWebUserDefinitionConverter::toJson(user)), user);
        // Within what user management takes from a screen.
        EXPECT_EQ(DefinitionBounds::fault(user), "") << user.Name;
    }
    EXPECT_LE(users.size(), DefinitionBounds::MAX_USERS);
    // The time counts milliseconds from the clock's epoch; a converter that rounded to whole
    // seconds would lose the last 250.
    EXPECT_EQ(users[0].LastLogin, TimePoint{std::chrono::milliseconds{1709280930250}});
    EXPECT_TRUE(users[3].IsDisabled);
}

// Tables are read before views because each view has to name the id of one of them. The tables'
// own columns must name existing elements.
TEST_F(ExampleProject, RecordTablesAndViews) {
    auto const tables = readList<DataManagementDefinition>("DataManagementConfig.json", "dataManagements",
                                                           TessalWebDataManagementDefinitionConverter::fromJson);
    auto const views = readList<DataViewDefinition>("DataViewConfig.json", "dataViews",
                                                    TessalWebDataViewDefinitionConverter::fromJson);
    std::set<DataHeaderType> kinds;
    std::set<std::string> tableIds;
    for (auto const& table : tables) {
        kinds.insert(table.headerType);
        tableIds.insert(table.id);
        for (auto const& column : table.tags) {
            expectElement(column.tagId);
            // regex_match has to cover the whole name, so a space, a quote or a leading digit
            // fails; a search would settle for a part of it.
            EXPECT_TRUE(std::regex_match(column.dbColumName, std::regex("[A-Za-z][A-Za-z0-9_]*")));
        }
    }
    // All four header types have to occur among the tables, so that each one is exercised by the
    // example.
    EXPECT_EQ(kinds.size(), 4u);
    ASSERT_EQ(views.size(), 5u);
    for (auto const& view : views) {
        EXPECT_EQ(tableIds.count(view.dataManagementId), 1u) << view.id;
    }
}

TEST_F(ExampleProject, ScriptTasksAndTheirModules) {
    // This file is read as one definition with its tasks inside, so readList is not used.
    auto const definition =
        TessalWebTaskDefinitionConverter::fromJson(Testing::readExampleJson("scripter/configuration.json"));
    EXPECT_EQ(definition.scriptCycleTimer, 500);
    ASSERT_EQ(definition.tasks.size(), 3u);
    std::set<std::uint32_t> conditions;
    for (auto const& task : definition.tasks) {
        conditions.insert(task.condition);
        // The definition gives the script's name without its extension.
        EXPECT_TRUE(fs::is_regular_file(Testing::exampleProjectFolder() / "scripter" / (task.scriptname + ".js")))
            << task.scriptname;
    }
    // Three tasks and three distinct values: no two tasks share a condition.
    EXPECT_EQ(conditions, (std::set<std::uint32_t>{0, 17, 18}));
    // Element ids the scripts use must exist.
    for (auto const* script : {"Counter.js", "Startup.js", "Shutdown.js"}) {
        auto const text = Testing::readTextFile(Testing::exampleProjectFolder() / "scripter" / script);
        // Finds ids written out in single quotes, such as '1_8_0'. The group leaves the quotes out
        // of the id. An id that a script puts together while running is not seen here.
        std::regex const id("'([123]_[0-9]+_[0-9]+)'");
        // The iterator refers to both the text and the pattern, so both are named variables that
        // outlive the loop. A default-constructed iterator marks the end.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it) {
            expectElement((*it)[1]);
        }
    }
}
