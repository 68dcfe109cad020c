/*
 * Table-driven tests for the alert triggers, which decide from a definition's parameters and the
 * latest tag values whether an alert condition holds. Each test lists rows of trigger type,
 * parameters, received values and expected result and hands them to run(), which evaluates a row
 * by three routes and expects the same answer from each. One test instead checks which class the
 * factory gives for a type number. Rows share no state, because run() builds new stores and a new
 * definition for each one.
 */
#include "Triggers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;

namespace {

// Comparisons with NaN using <, >, <=, >= and == are false, so a range check written as the
// negation of "inside" would wrongly trigger on it.
double const NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// Parameter 0 is always the tag "v_0"; the others are tags "t1_0", "t2_0"
// or constants.
TriggerParameter tag(std::string id) { return TriggerParameter{std::move(id), TagValue{}, 0}; }
// Kind 1 marks a constant and kind 0 a tag. The kind decides how a parameter may be read, so a
// constant where a trigger reads a tag counts as missing, and the reverse.
TriggerParameter constant(TagValue value) { return TriggerParameter{"", std::move(value), 1}; }
TriggerParameter const V = tag("v_0");
TriggerParameter const T1 = tag("t1_0");
TriggerParameter const T2 = tag("t2_0");

// Rows fill this aggregate by position, so reordering the members changes the meaning of the
// tables below. The flag comes last with a default, which lets rows for types without hysteresis
// leave it out.
struct Case {
    TriggerType type;
    std::vector<TriggerParameter> parameters;
    // Unique tag id to the value the store holds; absent ids were never received.
    std::map<std::string, TagValue> values;
    bool expected;
    bool hysteresis = false;
};

std::string describe(Case const& c) {
    std::string text = "type " + std::to_string(c.type) + (c.hysteresis ? " flag on" : " flag off") + ", values:";
    for (auto const& [id, value] : c.values) {
        text += " " + id + "=" + (value.hasValue ? value.toString() : "<none>");
    }
    text += ", parameters:";
    for (auto const& p : c.parameters) text += " " + (p.kind == 0 ? p.tagId : "#" + p.value.toString());
    return text;
}

// Evaluates every case through the shared trigger and a freshly built one.
void run(std::vector<Case> const& cases) {
    // One factory serves all rows, but build() is called again for each of them.
    TriggerFactory const factory;
    for (auto const& c : cases) {
        SCOPED_TRACE(describe(c));
        AlertDefinition definition;
        // The number is the key under which the store keeps this definition's inputs, so the
        // lookup below and the later switch to 43 depend on it.
        definition.number = 42;
        definition.triggerType = c.type;
        definition.triggerParameters = c.parameters;
        CurrentValueStore store;
        for (auto const& [id, value] : c.values) {
            // Indexing creates the entry for the definition on first use. A row with no values
            // never gets here, so the store then holds nothing for 42, and the triggers must cope
            // with that too.
            store.triggerInputValues[definition.number][id] = TagFieldValue{0, value, TimePoint{}, TagState::OK};
        }
        // EXPECT rather than ASSERT lets the other routes and the remaining rows still run after a
        // mismatch.
        EXPECT_EQ(TriggerFactory::get(c.type).trigger(definition, c.hysteresis, store), c.expected);
        EXPECT_EQ(factory.build(c.type)->trigger(definition, c.hysteresis, store), c.expected);
        // The tag-batch path: the same values as inputs of the definition's record.
        CurrentAlertsStore definitions;
        // The order matters: the records come from the definitions, the inputs are laid out from
        // the records, and only then can values be stored. Index 0 is the single definition set
        // here.
        definitions.setAlertDefinitions({definition});
        CurrentValueStore laidOut;
        laidOut.layOutInputs(definitions.getEvaluationRecords());
        auto const& record = definitions.getEvaluationRecord(0);
        auto& inputs = laidOut.inputsOf(0);
        for (auto const& [id, value] : c.values) {
            auto const& ids = record.inputTagIds;
            // An input is addressed by the position of its tag id in the record, not by the id
            // itself.
            auto const input = std::find(ids.begin(), ids.end(), id);
            // Rows may carry values that no parameter refers to, such as t1_0 for type 15, whose
            // limits are constants, so an id need not be found.
            if (input != ids.end()) {
                inputs.store(static_cast<std::size_t>(input - ids.begin()),
                             TagFieldValue{0, value, TimePoint{}, TagState::OK});
            }
        }
        EXPECT_EQ(evaluate(record, inputs, c.hysteresis), c.expected) << "through the record";
        // Another definition's inputs are never read.
        definition.number = 43;
        // Under number 43 nothing was received, so a row that triggered must now stay quiet. Types
        // 9 and 23 are left out because two missing tags count as equal and would still trigger.
        // Type 24 stays in, since it gives false for two missing tags.
        if (c.expected && c.type != 9 && c.type != 23) {
            EXPECT_FALSE(TriggerFactory::get(c.type).trigger(definition, c.hysteresis, store));
        }
    }
}

}  // namespace

// Types 9 and 23 share one class, and numbers outside 1 to 24, negative ones included, give the
// trigger that never fires.
TEST(TriggerFactory, BuildsTheClassOfEveryType) {
    TriggerFactory const factory;
    // Pointers are stored because std::type_info cannot be copied; the objects behind typeid live
    // until the program ends.
    std::vector<std::pair<TriggerType, std::type_info const*>> const table{
        {0, &typeid(NoneTrigger)},
        {1, &typeid(NumberTagBitFromByteTrigger)},
        {2, &typeid(NumberTagBitFromWordTrigger)},
        {3, &typeid(BooleanTagLowTrigger)},
        {4, &typeid(BooleanTagHighTrigger)},
        {5, &typeid(NumberTagLowerConstantTrigger)},
        {6, &typeid(NumberTagEqualConstantTrigger)},
        {7, &typeid(NumberTagGreaterConstantTrigger)},
        {8, &typeid(NumberTagLowerNumberTagTrigger)},
        {9, &typeid(TagEqualTagTrigger)},
        {10, &typeid(NumberTagGreaterNumberTagTrigger)},
        {11, &typeid(NumberTagInsideRangeOfConstantsTrigger)},
        {12, &typeid(NumberTagOutsideRangeOfConstantsTrigger)},
        {13, &typeid(NumberTagInsideRangeOfNumberTagsTrigger)},
        {14, &typeid(NumberTagOutsideRangeOfNumberTagsTrigger)},
        {15, &typeid(NumberTagLowerConstantHysteresisConstantTrigger)},
        {16, &typeid(NumberTagGreaterConstantHysteresisConstantTrigger)},
        {17, &typeid(NumberTagLowerNumberTagHysteresisConstantTrigger)},
        {18, &typeid(NumberTagGreaterNumberTagHysteresisConstantTrigger)},
        {19, &typeid(NumberTagLowerConstantHysteresisNumberTagTrigger)},
        {20, &typeid(NumberTagGreaterConstantHysteresisNumberTagTrigger)},
        {21, &typeid(NumberTagLowerNumberTagHysteresisNumberTagTrigger)},
        {22, &typeid(NumberTagGreaterNumberTagHysteresisNumberTagTrigger)},
        {23, &typeid(TagEqualTagTrigger)},
        {24, &typeid(TagNotEqualTagTrigger)},
        {25, &typeid(NoneTrigger)},
        {-1, &typeid(NoneTrigger)},
        {1000, &typeid(NoneTrigger)},
    };
    for (auto const& [type, expected] : table) {
        SCOPED_TRACE(type);
        auto const trigger = factory.build(type);
        // This compares the exact dynamic type, so a class derived from the expected one would
        // fail as well.
        EXPECT_EQ(typeid(*trigger), *expected);
        EXPECT_EQ(typeid(TriggerFactory::get(type)), *expected);
    }
}

// Types 0, 25 and up, and definitions without parameters never trigger.
TEST(Triggers, NoneAndMissingParameters) {
    std::vector<Case> cases{
        {0, {V}, {{"v_0", 1.0}}, false},
        {25, {V, T1}, {{"v_0", 1.0}, {"t1_0", 1.0}}, false},
    };
    // Type 24 also compares two missing tags here, but they are equal, so its expected result is
    // false like that of the other types.
    for (TriggerType type = 1; type <= 24; ++type) {
        // Without parameters only the tag comparisons see two missing tags.
        cases.push_back({type, {}, {{"v_0", 1.0}}, type == 9 || type == 23});
    }
    run(cases);
}

TEST(Triggers, BitFromByteAndWord) {
    run({
        {1, {V, constant(0.0)}, {{"v_0", 1.0}}, true},
        {1, {V, constant(1.0)}, {{"v_0", 1.0}}, false},
        {1, {V, constant(7.9)}, {{"v_0", 128.0}}, true},  // 7.9 reads bit 7
        {1, {V, constant(7.9)}, {{"v_0", 127.0}}, false},
        {1, {V, constant(8.0)}, {{"v_0", 256.0 + 255.0}}, false},  // no bit 8 in a byte
        {1, {V, constant(0.0)}, {{"v_0", 256.0}}, false},          // low byte of 256 is 0
        {1, {V, constant(0.0)}, {{"v_0", 257.0}}, true},
        {1, {V, constant(3.0)}, {{"v_0", 8.7}}, true},    // fraction of v dropped
        {1, {V, constant(0.0)}, {{"v_0", -1.0}}, false},  // negative v is 0
        {1, {V, constant(-3.0)}, {{"v_0", 1.0}}, true},   // negative bit is bit 0
        {1, {V, constant(0.0)}, {{"v_0", NOT_A_NUMBER}}, false},
        {1, {V, constant(NOT_A_NUMBER)}, {{"v_0", 255.0}}, false},
        {1, {V, constant(0.0)}, {{"v_0", 1e30}}, false},  // huge v: no undefined conversion
        {1, {V, constant(0.0)}, {{"v_0", true}}, false},  // boolean where a number is read
        {1, {V, constant(0.0)}, {{"v_0", "1"}}, false},
        {1, {V, constant(true)}, {{"v_0", 1.0}}, false},     // boolean constant
        {1, {V, T1}, {{"v_0", 1.0}, {"t1_0", 0.0}}, false},  // tag where a constant is read
        {1, {V}, {{"v_0", 1.0}}, false},
        {1, {V, constant(0.0)}, {}, false},
        {2, {V, constant(15.0)}, {{"v_0", 32768.0}}, true},
        {2, {V, constant(15.9)}, {{"v_0", 32768.0}}, true},
        {2, {V, constant(16.0)}, {{"v_0", 65536.0 * 3 - 1}}, false},  // no bit 16 in a word
        {2, {V, constant(8.0)}, {{"v_0", 256.0}}, true},
        {2, {V, constant(0.0)}, {{"v_0", 65536.0}}, false},
        {2, {V, constant(0.0)}, {{"v_0", -5.0}}, false},
        {2, {V, constant(-1.0)}, {{"v_0", 1.0}}, true},
    });
}

// Low is not the negation of high. A missing tag, a number, a text or an element without value
// makes neither fire, so a tag that was never received cannot raise a "low" alert.
TEST(Triggers, BooleanHighAndLow) {
    run({
        {4, {V}, {{"v_0", true}}, true},
        {4, {V}, {{"v_0", false}}, false},
        {3, {V}, {{"v_0", false}}, true},
        {3, {V}, {{"v_0", true}}, false},
        {3, {V}, {{"v_0", 0.0}}, false},  // a number is no boolean
        {4, {V}, {{"v_0", 1.0}}, false},
        {4, {V}, {{"v_0", "true"}}, false},
        {3, {V}, {{"v_0", TagValue{}}}, false},  // an element without value
        {4, {V}, {}, false},
        {4, {constant(true)}, {}, false},  // a constant is never read as the tag
        {3, {constant(false)}, {}, false},
    });
}

// Lower and greater are strict, so 10 against 10 fires neither. Equality allows a small tolerance:
// a difference of 1e-13 still matches, one of 1e-9 does not. Types are not converted: the text "5"
// is not above -1, and true is not taken as 1, which would be below 10.
TEST(Triggers, CompareWithConstant) {
    run({
        {5, {V, constant(10.0)}, {{"v_0", 9.99}}, true},
        {5, {V, constant(10.0)}, {{"v_0", 10.0}}, false},
        {7, {V, constant(10.0)}, {{"v_0", 10.01}}, true},
        {7, {V, constant(10.0)}, {{"v_0", 10.0}}, false},
        {6, {V, constant(1.0 + 1e-13)}, {{"v_0", 1.0}}, true},
        {6, {V, constant(1.000000001)}, {{"v_0", 1.0}}, false},
        {6, {V, constant(1.0)}, {{"v_0", 1.0}}, true},
        {5, {V, constant(10.0)}, {{"v_0", NOT_A_NUMBER}}, false},
        {7, {V, constant(10.0)}, {{"v_0", NOT_A_NUMBER}}, false},
        {6, {V, constant(NOT_A_NUMBER)}, {{"v_0", NOT_A_NUMBER}}, false},
        {7, {V, constant(NOT_A_NUMBER)}, {{"v_0", 1.0}}, false},
        {5, {V, constant(10.0)}, {{"v_0", true}}, false},
        {7, {V, constant(-1.0)}, {{"v_0", "5"}}, false},
        {5, {V, constant(10.0)}, {{"v_0", TagValue{}}}, false},
        {5, {V, constant(10.0)}, {}, false},
        {5, {V, constant("20")}, {{"v_0", 1.0}}, false},  // a text constant is no number
        {5, {V, T1}, {{"v_0", 1.0}, {"t1_0", 20.0}}, false},
        {7, {V}, {{"v_0", 1.0}}, false},
    });
}

// Both readings must be numbers. With false read as 0, the row comparing 3 with it would fire for
// type 10, and with the constant 5 accepted, 1 would fire for type 8; both are expected to stay
// quiet.
TEST(Triggers, CompareWithTag) {
    run({
        {8, {V, T1}, {{"v_0", 1.0}, {"t1_0", 2.0}}, true},
        {8, {V, T1}, {{"v_0", 2.0}, {"t1_0", 2.0}}, false},
        {10, {V, T1}, {{"v_0", 3.0}, {"t1_0", 2.0}}, true},
        {10, {V, T1}, {{"v_0", 2.0}, {"t1_0", 2.0}}, false},
        {8, {V, T1}, {{"v_0", NOT_A_NUMBER}, {"t1_0", 2.0}}, false},
        {10, {V, T1}, {{"v_0", 3.0}, {"t1_0", NOT_A_NUMBER}}, false},
        {8, {V, T1}, {{"v_0", 1.0}}, false},
        {10, {V, T1}, {{"v_0", 3.0}, {"t1_0", false}}, false},
        {8, {V, constant(5.0)}, {{"v_0", 1.0}}, false},  // a constant where a tag is read
    });
}

TEST(Triggers, Ranges) {
    // The double parameters turn literals such as 10 into doubles before they become a TagValue,
    // so the limits are number constants.
    auto const c = [](double low, double high) {
        return std::vector<TriggerParameter>{V, constant(low), constant(high)};
    };
    std::vector<TriggerParameter> const tags{V, T1, T2};
    std::map<std::string, TagValue> const limits{{"t1_0", 10.0}, {"t2_0", 20.0}};
    // Works on a copy of the limits, so a row cannot change the values of the next one.
    auto withV = [&](TagValue v) {
        auto values = limits;
        values["v_0"] = std::move(v);
        return values;
    };
    // Inside and outside are complements only for real numbers. At 10 and 20 just the inside types
    // fire, but NaN, a boolean, a text or a missing limit fires neither, so outside must be tested
    // as below the low limit or above the high one.
    run({
        {11, c(10, 20), {{"v_0", 10.0}}, true},  // both ends included
        {11, c(10, 20), {{"v_0", 20.0}}, true},
        {11, c(10, 20), {{"v_0", 15.0}}, true},
        {11, c(10, 20), {{"v_0", 9.999}}, false},
        {11, c(10, 20), {{"v_0", 20.001}}, false},
        {11, c(10, 20), {{"v_0", NOT_A_NUMBER}}, false},
        {11, c(10, NOT_A_NUMBER), {{"v_0", 15.0}}, false},
        {11, {V, constant(10.0)}, {{"v_0", 15.0}}, false},
        {12, c(10, 20), {{"v_0", 10.0}}, false},  // both ends excluded
        {12, c(10, 20), {{"v_0", 20.0}}, false},
        {12, c(10, 20), {{"v_0", 9.999}}, true},
        {12, c(10, 20), {{"v_0", 20.001}}, true},
        {12, c(10, 20), {{"v_0", NOT_A_NUMBER}}, false},
        {12, c(10, 20), {{"v_0", true}}, false},
        {13, tags, withV(10.0), true},
        {13, tags, withV(20.0), true},
        {13, tags, withV(21.0), false},
        {13, tags, {{"v_0", 15.0}, {"t1_0", 10.0}}, false},  // upper limit never received
        {13, c(10, 20), {{"v_0", 15.0}}, false},             // constants where tags are read
        {14, tags, withV(10.0), false},
        {14, tags, withV(20.0), false},
        {14, tags, withV(9.0), true},
        {14, tags, withV(21.0), true},
        {14, tags, withV(NOT_A_NUMBER), false},
        {14, tags, withV("30"), false},
    });
}

// Lower: below parameter 1 without the flag, below parameter 2 with it.
// Greater: above parameter 2 without the flag, above parameter 1 with it.
TEST(Triggers, Hysteresis) {
    // Tags and constants stand for the same limits, 10 for parameter 1 and 20 for parameter 2, so
    // one set of expectations fits all eight types. Type 18, for example, gets T1 and the constant
    // 20, and type 20 gets the constant 10 and T2.
    auto const kinds = [](TriggerType type) {
        // The word before "Hysteresis" is the kind of parameter 1, the one after it that of parameter 2.
        bool const tag1 = type == 17 || type == 18 || type == 21 || type == 22;
        bool const tag2 = type >= 19;
        return std::vector<TriggerParameter>{V, tag1 ? T1 : constant(10.0), tag2 ? T2 : constant(20.0)};
    };
    std::vector<Case> cases;
    for (TriggerType type = 15; type <= 22; ++type) {
        // The odd types from 15 to 21 are the "lower" ones, the even types from 16 to 22 the
        // "greater" ones.
        bool const lower = type % 2 == 1;
        auto const parameters = kinds(type);
        // The readings lie below, on, between and above the limits. At 15 the flag alone decides:
        // a lower trigger gives 15 < 10, false, without it and 15 < 20, true, with it. On a limit
        // the strict comparison fails.
        for (double v : {5.0, 10.0, 15.0, 20.0, 25.0, NOT_A_NUMBER}) {
            std::map<std::string, TagValue> values{{"v_0", v}, {"t1_0", 10.0}, {"t2_0", 20.0}};
            bool const off = lower ? v < 10.0 : v > 20.0;
            bool const on = lower ? v < 20.0 : v > 10.0;
            cases.push_back({type, parameters, values, off, false});
            cases.push_back({type, parameters, values, on, true});
        }
        // All three readings are needed, even the limit the flag does not select.
        auto missing = parameters;
        // Drops parameter 2. The readings 0 and 100 used below lie beyond both limits in the
        // firing direction, so a false result can come only from the missing limit, whichever one
        // the flag selects.
        missing.pop_back();
        cases.push_back({type, missing, {{"v_0", lower ? 0.0 : 100.0}, {"t1_0", 10.0}}, false, false});
        cases.push_back({type, missing, {{"v_0", lower ? 0.0 : 100.0}, {"t1_0", 10.0}}, false, true});
        // Only v_0 has been received here. Types 15 and 16 have constant limits and still fire;
        // the others have at least one tag limit without a reading. Type 19 stays quiet although
        // its selected limit, parameter 1, is a constant.
        cases.push_back({type, parameters, {{"v_0", lower ? 0.0 : 100.0}}, type == 15 || type == 16, false});
        // A boolean reading is not taken as 1, which would be below 10 and fire the lower types.
        cases.push_back({type, parameters, {{"v_0", true}, {"t1_0", 10.0}, {"t2_0", 20.0}}, false, false});
    }
    run(cases);
}

TEST(Triggers, TagEqualAndNotEqual) {
    std::vector<TriggerParameter> const tags{V, T1};
    // Each entry pairs the received values with whether the two tags count as equal. Values must
    // have the same type and match exactly, unlike the tolerance of type 6. Two absent tags are
    // equal, and so are two tags without a value, but one absent tag differs from a present one.
    std::vector<std::pair<std::map<std::string, TagValue>, bool>> const equal{
        {{{"v_0", 1.0}, {"t1_0", 1.0}}, true},
        {{{"v_0", 1.0}, {"t1_0", 1.0 + 1e-13}}, false},  // numbers compared exactly
        {{{"v_0", "abc"}, {"t1_0", "abc"}}, true},
        {{{"v_0", "abc"}, {"t1_0", "abC"}}, false},
        {{{"v_0", true}, {"t1_0", true}}, true},
        {{{"v_0", true}, {"t1_0", false}}, false},
        {{{"v_0", 1.0}, {"t1_0", true}}, false},  // another alternative
        {{{"v_0", "1"}, {"t1_0", 1.0}}, false},
        {{{"v_0", NOT_A_NUMBER}, {"t1_0", NOT_A_NUMBER}}, false},
        {{{"v_0", TagValue{}}, {"t1_0", TagValue{}}}, true},  // both without value
        {{{"v_0", TagValue{}}, {"t1_0", 0.0}}, false},
        {{{"v_0", 1.0}}, false},  // one missing
        {{{"t1_0", 1.0}}, false},
        {{}, true},  // both missing
    };
    std::vector<Case> cases;
    // Type 24 is the strict negation of 9 and 23 for all of these entries, so two NaN readings
    // make it fire and two missing tags do not.
    for (auto const& [values, result] : equal) {
        cases.push_back({9, tags, values, result});
        cases.push_back({23, tags, values, result});
        cases.push_back({24, tags, values, !result});
    }
    // A constant as parameter 1 is never read: it counts as a missing tag.
    cases.push_back({9, {V, constant(1.0)}, {{"v_0", 1.0}}, false});
    // Both sides hold 1.0, yet the trigger fires, because the present tag is compared with a
    // missing one.
    cases.push_back({24, {V, constant(1.0)}, {{"v_0", 1.0}}, true});
    // With v_0 absent as well, both sides are missing and therefore equal, whatever the constant
    // holds.
    cases.push_back({9, {V, constant(1.0)}, {}, true});
    run(cases);
}
