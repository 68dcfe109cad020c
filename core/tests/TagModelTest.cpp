/*
 * Pins the data model that other code relies on: move guarantees and a field type at compile time,
 * the values of a default-constructed TagDefinition, and the JSON texts of the tag enumerations.
 * The enumeration tests go both ways, from value to text and back, and cover values and texts that
 * the tables do not hold.
 */
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagEnums.hpp"
#include "ostrel/core/WriteTagRequest.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

using namespace OstrelIot;
using nlohmann::json;

// Batches of updates are moved through vectors and queues on every tag change:
// a throwing move would make vector growth copy every element.
static_assert(std::is_nothrow_move_constructible_v<TagUpdate>);
static_assert(std::is_nothrow_move_constructible_v<TagFieldValue>);
static_assert(std::is_nothrow_move_constructible_v<WriteTagRequest>);
static_assert(std::is_nothrow_move_constructible_v<TagDefinition>);
// Designer files carry negative decimal counts.
static_assert(std::is_same_v<decltype(TagDefinitionNumericValues::decimalCount), std::int32_t>);

TEST(TagDefinition, DefaultConstructed) {
    TagDefinition const definition;
    EXPECT_EQ(definition.id, "");
    EXPECT_EQ(definition.designerTagId, -1);
    EXPECT_EQ(definition.arraySize, 0u);
    EXPECT_EQ(definition.type, TagType::Numeric);
    EXPECT_EQ(definition.ioType, IOType::Merker);
    // The default is a real 0.0, not an empty value: a TagValue can also hold nothing, and then
    // hasValue is false.
    EXPECT_TRUE(definition.defaultValue.hasValue);
    EXPECT_EQ(definition.defaultValue.get<double>(), 0.0);
    EXPECT_FALSE(definition.local);
    EXPECT_EQ(definition.driver, "Merker");
    EXPECT_TRUE(definition.driverParameters.empty());
    // Unset even though the default type is Numeric, so code has to test it before reading its
    // members.
    EXPECT_FALSE(definition.numericValue);
    EXPECT_FALSE(definition.stringValue);
    EXPECT_EQ(definition.publishType, PublishType::None);
    EXPECT_EQ(definition.publishInterval, 0u);
    EXPECT_EQ(definition.clients, std::set<ClientType>{ClientType::Cloud});
}

// Each enumeration's first row is the fallback in both directions.
TEST(TagEnums, JsonTextsAndFirstRowRule) {
    EXPECT_EQ(json(TagType::Boolean), "Boolean");
    EXPECT_EQ(json(TagType::String), "String");
    EXPECT_EQ(json(static_cast<TagType>(9)), "Numeric");
    EXPECT_EQ(json("Boolean").get<TagType>(), TagType::Boolean);
    EXPECT_EQ(json("boolean").get<TagType>(), TagType::Numeric);
    // A JSON number is not read as the enumerator's number: it matches no text and gives the first
    // row.
    EXPECT_EQ(json(1).get<TagType>(), TagType::Numeric);

    EXPECT_EQ(json(IOType::Output), "Output");
    EXPECT_EQ(json(IOType::BiDir), "BiDir");
    EXPECT_EQ(json(static_cast<IOType>(0)), "Merker");
    EXPECT_EQ(json("Input").get<IOType>(), IOType::Input);
    EXPECT_EQ(json("Inout").get<IOType>(), IOType::Merker);
    EXPECT_EQ(json(nullptr).get<IOType>(), IOType::Merker);

    EXPECT_EQ(json(PublishType::Interval), "Interval");
    EXPECT_EQ(json(static_cast<PublishType>(-1)), "None");
    EXPECT_EQ(json("Change").get<PublishType>(), PublishType::Change);
    EXPECT_EQ(json("Sometimes").get<PublishType>(), PublishType::None);

    EXPECT_EQ(json(TagState::COUSTOM_ERROR_TEXT), "COUSTOM_ERROR_TEXT");
    EXPECT_EQ(json(TagState::DRIVER_BUSY), "DRIVER_BUSY");
    // 2 and 3 have no row of their own, so they are written with the first row's text.
    EXPECT_EQ(json(static_cast<TagState>(2)), "OK");
    EXPECT_EQ(json(static_cast<TagState>(3)), "OK");
    EXPECT_EQ(json("MEMMORY_ERROR").get<TagState>(), TagState::MEMMORY_ERROR);
    EXPECT_EQ(json("MEMORY_ERROR").get<TagState>(), TagState::OK);
    EXPECT_EQ(json(-2).get<TagState>(), TagState::OK);
}

// An enumerator without a row would be written as "OK" and read back as 1, so the comparison
// catches it: a missing -5 gives "OK", then 1, which differs from -5.
TEST(TagEnums, TagStateTableRoundTripsEveryNamedValue) {
    // The loop sees just these numbers; a new state has to be added here to be covered.
    std::vector<std::int32_t> const numbers{1,  0,   -1,  -2,  -3,  -4,  -5,  -6,  -7,  -8,
                                            -9, -10, -11, -12, -13, -14, -15, -16, -100};
    for (auto number : numbers) {
        auto const state = static_cast<TagState>(number);
        auto const text = json(state);
        EXPECT_EQ(text.get<TagState>(), state) << number;
        EXPECT_TRUE(number == 1 || text != "OK") << number;
    }
}
