/*
 * Checks TagHelper's conversions: splitting a combined id at its last underscore into a tag id and
 * an element index, reading a tag's type from the start of its id, turning a Tag into a TagUpdate,
 * and counting tags and drivers. Id cases sit in one table, and expectSplit runs a row against
 * either decoder, so a row states where the strict and the simple reading differ.
 */
#include "ostrel/core/TagHelper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

using namespace OstrelIot;

namespace {

using Split = std::pair<std::string, std::uint32_t>;

// One input with a separate outcome per decoder, because the simple one takes ids the strict one
// refuses: "a_12x" throws in the strict one and gives {"a", 12} in the simple one.
struct IdCase {
    std::string input;
    std::optional<Split> strict;  // uniqueTagIdToTagId, nullopt: throws
    std::optional<Split> simple;  // uniqueSimpleTagIdToTagId, nullopt: throws
};

void expectSplit(auto const& decode, IdCase const& c, std::optional<Split> const& expected) {
    if (expected) {
        EXPECT_EQ(decode(c.input), *expected) << c.input;
    } else {
        // The lambda defers the call, since the matcher has to make it itself to catch the
        // exception. The whole message is compared, so the rejected id must appear in it
        // unaltered, even with a trailing newline.
        EXPECT_THAT([&] { decode(c.input); },
                    testing::ThrowsMessage<std::runtime_error>(testing::StrEq("Not a valid uniqueTagId: " + c.input)))
            << c.input;
    }
}

}  // namespace

TEST(TagHelper, UniqueIdDecoders) {
    IdCase const cases[] = {
        {"2_17_3", Split{"2_17", 3}, Split{"2_17", 3}},
        {"a-b_c_0", Split{"a-b_c", 0}, Split{"a-b_c", 0}},
        {"2_17", Split{"2", 17}, Split{"2", 17}},
        {"2_17_", std::nullopt, std::nullopt},
        {"nounderscore", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"_5", std::nullopt, Split{"", 5}},
        // A blank is no id character for the strict decoder only.
        {"a b_3", std::nullopt, Split{"a b", 3}},
        {"a_ 3", std::nullopt, Split{"a", 3}},
        {"a_12x", std::nullopt, Split{"a", 12}},
        {"a_x", std::nullopt, std::nullopt},
        {"a_-1", std::nullopt, std::nullopt},
        {"2_17_3\n", std::nullopt, Split{"2_17", 3}},
        {"ä_1", std::nullopt, Split{"ä", 1}},
        {"2_17_4294967295", Split{"2_17", 4294967295u}, Split{"2_17", 4294967295u}},
        // Beyond 32 bits the index would name another element: rejected.
        {"2_17_4294967296", std::nullopt, std::nullopt},
        {"2_17_18446744073709551616", std::nullopt, std::nullopt},
        {"2_17_00000000000000000000007", Split{"2_17", 7}, Split{"2_17", 7}},
        {"uuid-4f0e-9a_12", Split{"uuid-4f0e-9a", 12}, Split{"uuid-4f0e-9a", 12}},
    };
    for (auto const& c : cases) {
        expectSplit(TagHelper::uniqueTagIdToTagId, c, c.strict);
        expectSplit(TagHelper::uniqueSimpleTagIdToTagId, c, c.simple);
    }
}

TEST(TagHelper, GetTagType) {
    EXPECT_EQ(TagHelper::getTagType("1_4"), TagType::Boolean);
    EXPECT_EQ(TagHelper::getTagType("2_"), TagType::Numeric);
    EXPECT_EQ(TagHelper::getTagType("3_12"), TagType::String);
    // Each text breaks the form of a digit 1 to 3 and an underscore, or carries a blank or control
    // character; "2_" above shows that nothing has to follow the underscore.
    for (std::string const bad : {"4_12", "3x", "", "3", "_3", "3_1\n", "3_\r", " 3_1"}) {
        EXPECT_THAT([&] { TagHelper::getTagType(bad); },
                    testing::ThrowsMessage<std::runtime_error>(testing::StrEq("Not a valid TagId: " + bad)))
            << testing::PrintToString(bad);
    }
}

TEST(TagHelper, TagToTagUpdateCopiesEverythingButTheSession) {
    Tag const tag{"2_1",
                  "Speed",
                  {{0, TagValue(1.5), TimePoint(std::chrono::milliseconds(10)), TagState::OK},
                   {1, TagValue(), TimePoint(std::chrono::milliseconds(11)), TagState::COMMUNICATION_ERROR}}};
    TagUpdate const expected{tag.id, tag.name, std::nullopt, tag.values};
    EXPECT_EQ(TagHelper::tagToTagUpdate(tag), expected);
    // Moves from a copy, because the call may empty its argument and tag should stay intact.
    Tag moved = tag;
    EXPECT_EQ(TagHelper::tagToTagUpdate(std::move(moved)), expected);
}

TEST(TagHelper, Counts) {
    auto named = [](std::string name, std::string driver) {
        TagDefinition definition;
        definition.name = std::move(name);
        definition.driver = std::move(driver);
        return definition;
    };
    std::vector<TagDefinition> const definitions{
        named("DefaultNumericVariable", "Merker"),
        named("StaticBooleanOff", "Merker"),
        named("Speed", "driver-modbus"),
        named("Level", "driver-modbus"),
        named("Valve", "driver-opcua"),
        named("defaultNumericVariable", "Merker"),
    };
    // Speed, Level, Valve and defaultNumericVariable count; DefaultNumericVariable and
    // StaticBooleanOff are left out, and the name match is case-sensitive.
    EXPECT_EQ(TagHelper::getTagCountByTagDefinitions(definitions), 4u);
    // driver-modbus counts once for its two tags and driver-opcua once; Merker adds nothing,
    // although a counted tag uses it.
    EXPECT_EQ(TagHelper::getDriverCountByTagDefinitions(definitions), 2u);
    EXPECT_EQ(TagHelper::getTagCountByTagDefinitions({}), 0u);
    EXPECT_EQ(TagHelper::getDriverCountByTagDefinitions({}), 0u);
}
