/*
 * Pins down the lookup tables, the tag comparison and the defaults of the alert, data management
 * and task records, so that a changed row or default fails a test. The move guarantees are checked
 * while compiling; the tests build their own records and share no state. The table tests look up
 * known entries and also expect std::out_of_range for a value or text without a row.
 */
#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertDefinition.hpp"
#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"
#include "ostrel/core/LoggerRequest.hpp"
#include "ostrel/core/TaskDefinition.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

using namespace OstrelIot;

// Records that travel in lists through events and queues.
static_assert(std::is_nothrow_move_constructible_v<Alert>);
// When a std::vector grows, it moves its elements only if their move constructor cannot throw;
// otherwise it copies those that can be copied. A member with a throwing move would thus make
// growing lists slower without any error.
static_assert(std::is_nothrow_move_constructible_v<DmItem>);
static_assert(std::is_nothrow_move_constructible_v<LoggerPoint>);
static_assert(std::is_nothrow_move_constructible_v<TaskEntry>);

TEST(AlertTypLetters, OneLetterPerClass) {
    std::pair<AlertType, char const*> const expected[] = {
        {AlertType::Info, "I"},    {AlertType::Alert, "A"},   {AlertType::Warning, "W"},
        {AlertType::Message, "M"}, {AlertType::Logging, "L"}, {AlertType::MachineTime, "Z"},
        {AlertType::State, "S"},   {AlertType::Times, "T"},   {AlertType::Availabilty, "V"},
    };
    // Equal sizes plus the nine lookups mean the table holds exactly these rows; a tenth row fails
    // here until it is listed too.
    EXPECT_EQ(AlertTypLetters.size(), std::size(expected));
    for (auto const& [type, letter] : expected) {
        EXPECT_EQ(AlertTypLetters.at(type), letter) << static_cast<int>(type);
    }
    EXPECT_THROW((void)AlertTypLetters.at(static_cast<AlertType>(9)), std::out_of_range);
}

TEST(DataManagementDefinition, TagsChanged) {
    auto withTags = [](std::vector<LoggedTag> tags) {
        DataManagementDefinition definition;
        definition.tags = std::move(tags);
        return definition;
    };
    LoggedTag const speed{"2_1_0", "Speed"};
    LoggedTag const level{"2_2_0", "Level"};
    struct Case {
        char const* what;
        std::vector<LoggedTag> a;
        std::vector<LoggedTag> b;
        bool changed;
    };
    // Columns count as a set of tag and name pairs: order does not matter, while a different name,
    // even only in case, a different tag or a different number of columns does.
    Case const cases[] = {
        {"same columns", {speed, level}, {speed, level}, false},
        {"other order", {speed, level}, {level, speed}, false},
        {"both empty", {}, {}, false},
        {"other column name", {speed, level}, {speed, {"2_2_0", "Height"}}, true},
        {"other tag", {speed}, {{"2_3_0", "Speed"}}, true},
        {"one column more", {speed}, {speed, level}, true},
        {"one column less", {speed, level}, {level}, true},
        {"column name differs in case", {speed}, {{"2_1_0", "speed"}}, true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(DataManagementDefinition::TagsChanged(withTags(c.a), withTags(c.b)), c.changed) << c.what;
        // Swapping the arguments catches a comparison that looks for the columns of one side only,
        // which would miss either the added or the removed column.
        EXPECT_EQ(DataManagementDefinition::TagsChanged(withTags(c.b), withTags(c.a)), c.changed)
            << c.what << " (swapped)";
    }
}

TEST(DataManagementDefinition, HeaderTypeTextsBothWays) {
    // The way back from type to text must give the same text, so two texts for one type would fail
    // here.
    for (auto const& [text, type] : DataManagementDefinition::dataHeaderTypes) {
        EXPECT_EQ(DataManagementDefinition::dataHeaderTypeName(type), text);
    }
    EXPECT_EQ(DataManagementDefinition::dataHeaderTypeName(DataHeaderType::Recipe), "Recipe");
    EXPECT_EQ(DataManagementDefinition::dataHeaderTypes.at("NoHeader"), DataHeaderType::NoHeader);
    EXPECT_EQ(DataManagementDefinition::dataStorageTypes.at("ODBCSingleTable"), DataStorageType::ODBCSingleTable);
    EXPECT_THROW(DataManagementDefinition::dataHeaderTypeName(static_cast<DataHeaderType>(4)), std::out_of_range);
    EXPECT_THROW((void)DataManagementDefinition::dataHeaderTypes.at("default"), std::out_of_range);
}

TEST(ServiceRecords, DefaultsOfNewRecords) {
    AlertDefinition const definition;
    EXPECT_TRUE(definition.messageBox);
    EXPECT_EQ(definition.messageType, AlertType::Alert);
    EXPECT_EQ(definition.activeState, ActiveType::NoAcknowledgement);
    EXPECT_FALSE(definition.acknowledgementTag);

    Alert const alert;
    EXPECT_EQ(alert.state, AlertState::Active);
    EXPECT_EQ(alert.alertType, AlertType::Alert);
    EXPECT_FALSE(alert.goneTime);

    TaskDefinition const tasks;
    EXPECT_EQ(tasks.scriptCycleTimer, 500);
    EXPECT_TRUE(tasks.tasks.empty());
    TaskEntry const entry;
    EXPECT_EQ(entry.intervall, 500);
    EXPECT_EQ(entry.condition, 0u);
}
