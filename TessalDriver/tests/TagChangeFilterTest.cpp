#include "ostrel/driver/TagChangeFilter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<DriverTagDefinition> definitions(std::vector<std::string> const& ids) {
    std::vector<DriverTagDefinition> result;
    for (auto const& id : ids) {
        DriverTagDefinition definition;
        definition.id = id;
        definition.type = TagType::Numeric;
        result.push_back(std::move(definition));
    }
    return result;
}

TagUpdatedMessage report(std::string id, double value, std::int32_t index = 0) {
    return TagUpdatedMessage{std::move(id), TagValue(value), index, TagState::OK, std::nullopt, false};
}

// The tag editor can replace the definitions without end, each time with
// tags of new ids: the filter holds the current ones only.
TEST(TagChangeFilter, ReplacedDefinitionsLeaveOnlyTheCurrentTags) {
    TagChangeFilter filter;
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> ids{"kept"};
        for (int i = 0; i < 50; ++i) ids.push_back("tag-" + std::to_string(round) + "-" + std::to_string(i));
        filter.setPositions(definitions(ids));
        for (auto const& id : ids) {
            auto scalar = report(id, round);
            filter.passes(scalar);
            // An element of an array tag as well.
            auto element = report(id, round, 7);
            filter.passes(element);
        }
        ASSERT_EQ(filter.size(), ids.size()) << "after " << round + 1 << " lists";
    }
}

// What a tag still defined last reported stays, so an unchanged value is not
// published again because the list changed; a tag dropped and defined again
// starts afresh; a slot taken before the tag was dropped still reports.
TEST(TagChangeFilter, ReplacedDefinitionsKeepWhatTheirTagsStillReported) {
    TagChangeFilter filter;
    filter.setPositions(definitions({"kept", "dropped"}));
    auto const slot = filter.slot("dropped");
    for (auto const* id : {"kept", "dropped"}) {
        auto first = report(id, 5);
        ASSERT_TRUE(filter.passes(first)) << id;
    }
    filter.setPositions(definitions({"new", "kept"}));

    struct Case {
        std::string id;
        double value;
        bool passes;
        std::uint32_t position;
    };
    for (auto const& [id, value, passes, position] : std::vector<Case>{
             {"kept", 5, false, 1},
             {"kept", 6, true, 1},
             {"new", 0, true, 0},
         }) {
        auto message = report(id, value);
        EXPECT_EQ(filter.passes(message), passes) << id << " " << value;
        if (passes) {
            EXPECT_EQ(message.position, position) << id;
        }
    }
    EXPECT_EQ(filter.size(), 2u);

    // The driver's plan of the old list may still read the dropped tag.
    auto const through = filter.passes(slot, TagValue(9.0), TagState::OK, std::nullopt);
    ASSERT_TRUE(through);
    EXPECT_EQ(through->tagId, "dropped");
    EXPECT_EQ(through->position, TagUpdatedMessage::NO_POSITION);
    EXPECT_EQ(filter.size(), 2u);

    filter.setPositions(definitions({"new", "kept", "dropped"}));
    auto again = report("dropped", 5);
    EXPECT_TRUE(filter.passes(again)) << "a tag defined again publishes its first value";
    EXPECT_EQ(again.position, 2u);
}

}  // namespace
