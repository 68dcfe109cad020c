/*
 * Checks the store of the latest trigger input values, the watched system variable names and the
 * current language. Values are kept per definition number and then per tag id, so two definitions
 * reading the same tag each have their own copy. The tests write into that public map directly and
 * read back through the definition, whose parameter index is turned into the tag id to look up.
 * The newest timestamp among a definition's values gives the time of its alert.
 */
#include "CurrentValueStore.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace std::chrono_literals;

namespace {

TimePoint const T0{1'700'000'000'000ms};

AlertDefinition definition(std::uint64_t number, std::vector<TriggerParameter> parameters) {
    AlertDefinition d;
    d.number = number;
    d.triggerParameters = std::move(parameters);
    return d;
}

TriggerParameter tag(std::string id) { return TriggerParameter{std::move(id), TagValue{}, 0}; }
// An empty id marks a constant: its value is in the parameter itself and is not looked up in the
// store.
TriggerParameter constant(double value) { return TriggerParameter{"", value, 1}; }

// Rounded down to milliseconds: a moment 10.7 ms in reads as 10, so a millisecond time taken just
// after it cannot come out smaller.
TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

}  // namespace

TEST(CurrentValueStore, StartsWithTheWatchedNamesAndLanguageZero) {
    CurrentValueStore store;
    EXPECT_EQ(store.getCurrentLanguageId(), 0u);
    EXPECT_EQ(store.systemVariableNames.size(), 36u);
    EXPECT_EQ(store.systemVariableNames, CurrentValueStore::NEEDED_SYSTEM_VARIABLES);
    // Names are spelled out here because the comparison above uses the store's own constant and
    // would not notice a changed name.
    for (char const* name :
         {"__Alert_LastText", "__Alert_LastNr", "__Alert_LastTime", "__Alert_Count", "__Alert_LastAText",
          "__Alert_LastANr", "__Alert_LastATime", "__Alert_CountA", "__Alert_CountZ", "__Alert_LastVTime"}) {
        EXPECT_TRUE(store.systemVariableNames.contains(name)) << name;
    }
    EXPECT_FALSE(store.systemVariableNames.contains("__Alert_CountI"));
    EXPECT_TRUE(store.systemVariableTagIds.empty());
    EXPECT_TRUE(store.triggerInputValues.empty());
    store.setCurrentLanguageId(1031);
    EXPECT_EQ(store.getCurrentLanguageId(), 1031u);
}

TEST(CurrentValueStore, ReadsOnlyStoredTagParameters) {
    CurrentValueStore store;
    auto const d = definition(7, {tag("1_0"), constant(3.0), tag("2_1"), tag("3_0")});
    TagFieldValue const number{0, 12.5, T0, TagState::OK};
    TagFieldValue const text{1, "on", T0 + 1s, TagState::OK};
    store.triggerInputValues[7]["1_0"] = number;
    store.triggerInputValues[7]["2_1"] = text;
    // The same tag under another definition is not this definition's value.
    store.triggerInputValues[8]["3_0"] = number;

    EXPECT_EQ(store.getCurrentFieldValueByParameterIndex(d, 0), number);
    EXPECT_EQ(store.getCurrentValueByParameterIndex<double>(d, 0), 12.5);
    EXPECT_EQ(store.getCurrentValueByParameterIndex(d, 2), TagValue("on"));
    // Asking for a double converts nothing: text, a boolean or a missing value gives no result.
    EXPECT_EQ(store.getCurrentValueByParameterIndex<double>(d, 2), std::nullopt);  // text is no number
    EXPECT_EQ(store.getCurrentFieldValueByParameterIndex(d, 1), std::nullopt);     // constant
    EXPECT_EQ(store.getCurrentFieldValueByParameterIndex(d, 3), std::nullopt);     // never received
    EXPECT_EQ(store.getCurrentFieldValueByParameterIndex(d, 4), std::nullopt);     // beyond the list
    // Tag 1_0 has a value under definition 7, but definition 9 has no entry at all.
    EXPECT_EQ(store.getCurrentFieldValueByParameterIndex(definition(9, {tag("1_0")}), 0), std::nullopt);

    store.triggerInputValues[7]["1_0"].value = true;
    EXPECT_EQ(store.getCurrentValueByParameterIndex(d, 0), TagValue(true));
    EXPECT_EQ(store.getCurrentValueByParameterIndex<double>(d, 0), std::nullopt);
    store.triggerInputValues[7]["1_0"].value = TagValue{};
    EXPECT_EQ(store.getCurrentValueByParameterIndex<double>(d, 0), std::nullopt);

    // Reading creates no entries.
    EXPECT_EQ(store.triggerInputValues.size(), 2u);
    EXPECT_EQ(store.triggerInputValues[7].size(), 2u);
}

TEST(CurrentValueStore, AlertTimeIsTheNewestInputTimestamp) {
    CurrentValueStore store;
    auto const one = definition(1, {tag("1_0"), constant(3.0)});
    auto const two = definition(2, {tag("1_0"), tag("2_0")});
    store.triggerInputValues[1]["1_0"] = TagFieldValue{0, 1.0, T0, TagState::OK};
    EXPECT_EQ(store.getAlertTime(one), T0);

    store.triggerInputValues[2]["1_0"] = TagFieldValue{0, 1.0, T0 + 5s, TagState::OK};
    store.triggerInputValues[2]["2_0"] = TagFieldValue{0, 2.0, T0 + 2s, TagState::OK};
    // The first input is the newer one here and the second one below, so neither the first nor the
    // last parameter simply wins.
    EXPECT_EQ(store.getAlertTime(two), T0 + 5s);
    store.triggerInputValues[2]["2_0"].timestamp = T0 + 9s;
    EXPECT_EQ(store.getAlertTime(two), T0 + 9s);

    // None of these has a stored value: one has only constants, one a tag received only under
    // other definitions, one no parameters. The alert time is then the current time, which the two
    // clock readings enclose.
    for (auto const& d :
         {definition(3, {constant(1.0), constant(2.0)}), definition(4, {tag("1_0")}), definition(5, {})}) {
        auto const before = now();
        auto const time = store.getAlertTime(d);
        EXPECT_GE(time, before);
        EXPECT_LE(time, now());
    }
}
