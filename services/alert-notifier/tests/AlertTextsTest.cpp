/*
 * Checks how placeholders in alert texts are found, collected and replaced by tag values, and how
 * the results are kept within their size bounds. A placeholder is a percent sign, a kind letter
 * (T, N or L), a name, an optional index in brackets and a closing percent sign; its value is held
 * under name and index, such as "Level[2]". Size is limited twice: capture cuts a value as it is
 * taken over, and formatTexts cuts both the values it inserts and the finished text.
 */
#include "TextTagValueStore.hpp"

#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/TextCut.hpp"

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
    // Without a written index the key ends in [0]. The number 3 leaves %TLevel% standing, while a
    // tag without a value empties a T placeholder but not an N one. Each spelling is replaced
    // once: the second %NA% stays, yet %NLevel% and %NLevel[0]% are both filled. Numbers show six
    // significant digits, so 1234567 becomes 1.23457e+06.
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
        // The same text in two languages shows that "once" counts per text, not per alert.
        alert.texts = {{0, c.text}, {1031, c.text}};
        TextTagValueStore::formatTexts(alert, c.values, {});
        EXPECT_EQ(alert.texts[0], c.expected) << c.text;
        EXPECT_EQ(alert.texts[1031], c.expected) << c.text;
    }
}

TEST(AlertTextsTest, NamedElementsAreFoundInEveryLanguage) {
    AlertDefinition definition;
    definition.texts = {{0, "%TMotorName% at %NLevel[2]% %LValveOpen%"},
                        {1031, "%NLevel[02]% %TA[x]% %T% %N\nbroken% %NBad[99999999999999999999]% %NLevel%"},
                        {7, "no placeholders"}};
    // [2] and [02] both parse to index 2 and give one entry. Brackets without a number stay part
    // of the name, as in A[x]. A name with a line break and an index too large for 32 bits yield
    // nothing.
    std::set<std::pair<std::string, std::uint32_t>> const expected{{"MotorName", 0}, {"Level", 2}, {"ValveOpen", 0},
                                                                   {"A[x]", 0},      {"", 0},      {"Level", 0}};
    EXPECT_EQ(TextTagValueStore::extractNeededTagNames(definition), expected);
}

// A text tag holds up to 64 KiB; an alert keeps what a screen can show of
// it, cut between two characters with a mark.
TEST(AlertTextsTest, ACapturedTextIsCutAtACharacterWithAMark) {
    std::string const ascii(32 * 1024, 'a');
    std::string twoByte;
    while (twoByte.size() < 64 * 1024) twoByte += "\xC3\xA4";
    struct Case {
        char const* what;
        TagValue value;
        TagValue expected;
    };
    Case const cases[] = {
        {"a short text stays", TagValue("Pump"), TagValue("Pump")},
        {"a text of the bound stays", TagValue(std::string(MAX_ALERT_VALUE_BYTES, 'p')),
         TagValue(std::string(MAX_ALERT_VALUE_BYTES, 'p'))},
        {"a longer text is cut", TagValue(ascii),
         TagValue(ascii.substr(0, MAX_ALERT_VALUE_BYTES - CUT_MARK.size()) + std::string(CUT_MARK))},
        // The bound less the mark (1,021 bytes) ends inside a character.
        {"a text of two-byte characters is cut between two", TagValue(twoByte),
         TagValue(twoByte.substr(0, MAX_ALERT_VALUE_BYTES - CUT_MARK.size() - 1) + std::string(CUT_MARK))},
        {"a number stays", TagValue(12.5), TagValue(12.5)},
        {"a boolean stays", TagValue(true), TagValue(true)},
        {"no value stays", TagValue{}, TagValue{}},
    };
    for (auto const& c : cases) {
        TagValue captured;
        // The target starts without a value, so the number and boolean rows also show that capture
        // writes to it.
        TextTagValueStore::capture(captured, c.value);
        EXPECT_EQ(captured, c.expected) << c.what;
    }
}

TEST(AlertTextsTest, AFilledTextIsCutToItsBound) {
    // Five values of the most a value keeps: 5 KiB in one text.
    std::string text;
    DynamicTexts values;
    for (int i = 0; i < 5; ++i) {
        auto const name = "Name" + std::to_string(i);
        text += "%T" + name + "% ";
        TextTagValueStore::capture(values[name + "[0]"], TagValue(std::string(64 * 1024, 'a' + i)));
    }
    Alert alert;
    alert.texts = {{0, text}, {1031, "short: %TName0%"}};
    TextTagValueStore::formatTexts(alert, values, {});
    // Five values of 1,024 bytes and five spaces make 5,125 bytes before the cut. All are one-byte
    // characters, so the cut text meets the bound exactly, mark included.
    EXPECT_EQ(alert.texts[0].size(), MAX_ALERT_TEXT_BYTES);
    EXPECT_TRUE(alert.texts[0].ends_with(CUT_MARK));
    EXPECT_TRUE(alert.texts[0].starts_with(std::string(MAX_ALERT_VALUE_BYTES - CUT_MARK.size(), 'a')));
    // The 7 bytes are "short: "; cutting one language's text leaves the other's alone.
    EXPECT_EQ(alert.texts[1031].size(), 7 + MAX_ALERT_VALUE_BYTES);
    // A value a log holds whole, from before values were cut.
    Alert old;
    old.texts = {{0, "%TName0%"}};
    // This value never went through capture, so formatTexts has to cut it itself, with the same
    // result.
    TextTagValueStore::formatTexts(old, {{"Name0[0]", TagValue(std::string(64 * 1024, 'o'))}}, {});
    EXPECT_EQ(old.texts[0], std::string(MAX_ALERT_VALUE_BYTES - CUT_MARK.size(), 'o') + std::string(CUT_MARK));
}

TEST(AlertTextsTest, LongTextsAreScannedWithoutExhaustingTheStack) {
    // A scanner that recursed once per character would run out of stack on a name this long.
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
