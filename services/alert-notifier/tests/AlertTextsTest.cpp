#include "TextTagValueStore.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;

namespace {

struct TextCase {
    std::string text;
    DynamicTexts values;
    std::string expected;
};

TEST(AlertTextsTest, PlaceholdersAreFilledOnceAndOnlyWithTheirKind) {
    std::vector<TextCase> const cases{
        {"Motor %TMotorName% stopped", {{"MotorName[0]", TagValue("Pump")}}, "Motor Pump stopped"},
        {"Level %NLevel[2]% m", {{"Level[2]", TagValue(12.5)}}, "Level 12.5 m"},
        {"Valve %LValveOpen%", {{"ValveOpen[0]", TagValue(true)}}, "Valve true"},
        {"%NLevel% and %NLevel[0]%", {{"Level[0]", TagValue(25.0)}}, "25 and 25"},
        {"%NBig%", {{"Big[0]", TagValue(1234567.0)}}, "1.23457e+06"},
        {"%TLevel% stays", {{"Level[0]", TagValue(3.0)}}, "%TLevel% stays"},
        {"gone: [%TMissing%] [%NMissing%]", {{"Missing[0]", TagValue{}}}, "gone: [] [%NMissing%]"},
        {"%NA% twice %NA%", {{"A[0]", TagValue(1.0)}}, "1 twice %NA%"},
        {"%NLevel[02]%", {{"Level[2]", TagValue(5.0)}}, "%NLevel[02]%"},
        {"%T% empty name", {{"[0]", TagValue("x")}}, "x empty name"},
    };
    for (auto const& c : cases) {
        Alert alert;
        alert.texts = {{0, c.text}, {1031, c.text}};
        TextTagValueStore::formatTexts(alert, c.values);
        EXPECT_EQ(alert.texts[0], c.expected) << c.text;
        EXPECT_EQ(alert.texts[1031], c.expected) << c.text;
    }
}

TEST(AlertTextsTest, NamedElementsAreFoundInEveryLanguage) {
    AlertDefinition definition;
    definition.texts = {{0, "%TMotorName% at %NLevel[2]% %LValveOpen%"},
                        {1031, "%NLevel[02]% %TA[x]% %T% %N\nbroken% %NBad[99999999999999999999]% %NLevel%"},
                        {7, "no placeholders"}};
    std::set<std::pair<std::string, std::uint32_t>> const expected{{"MotorName", 0}, {"Level", 2}, {"ValveOpen", 0},
                                                                   {"A[x]", 0},      {"", 0},      {"Level", 0}};
    EXPECT_EQ(TextTagValueStore::extractNeededTagNames(definition), expected);
}

TEST(AlertTextsTest, LongTextsAreScannedWithoutExhaustingTheStack) {
    std::string text(4'000'000, 'x');
    text.insert(0, "%T");
    text += "% and %NLevel[3]%";
    auto const found = TextTagValueStore::scanPlaceholders(text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name.size(), 4'000'000u);
    EXPECT_EQ(found[1].name, "Level");
    EXPECT_EQ(found[1].index, 3u);
}

}  // namespace
