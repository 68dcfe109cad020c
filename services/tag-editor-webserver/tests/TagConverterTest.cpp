// The live feed's direct writer against the JSON value it stands for.
#include "TagConverter.hpp"

#include <gtest/gtest.h>

namespace OstrelIot {
namespace {

// Compares the whole text, so key order, number format and escaping must all match what dump()
// gives, not merely parse to an equal value.
TEST(TagUpdateConverter, WritesTheSameTextAsTheJsonValue) {
    auto field = [](std::uint32_t index, TagValue value, std::int32_t state) {
        return TagFieldValue{index, std::move(value), {}, static_cast<TagState>(state)};
    };
    // Between them: gaps in the indexes (0, 3, 4), negative states, quotes and a backslash in an
    // id, a control character in a name, an empty value, and no fields at all. The last has a
    // value that is not UTF-8, for which both writers must still return text, not throw.
    std::vector<TagUpdate> const updates{
        {"2_1", "Level", std::nullopt, {field(0, 5.0, 1), field(3, 0.1, -2), field(4, -1e300, 2)}},
        {"3_\"quoted\"\\", "Zähler\n", std::nullopt, {field(0, "text \"with\" ü", 0), field(1, TagValue(), -100)}},
        {"1_1", "", std::nullopt, {field(0, true, 3), field(1, false, -16), field(7, 123456789012.0, -999)}},
        {"2_9", "Empty", std::nullopt, {}},
        {"3_1", "Bad text", std::nullopt, {field(0, std::string("\xff"), 1)}},
    };
    for (auto const& update : updates) {
        std::string text;
        TagUpdateConverter::appendJson(text, update);
        EXPECT_EQ(text, TagUpdateConverter::toJson(update).dump()) << update.id;
    }
}

TEST(TagUpdateConverter, RefusesNamesThatAreNotUtf8LikeTheJsonWriter) {
    std::string text;
    // 0xC3 opens a two-byte UTF-8 sequence that never ends here; in a name that must throw, unlike
    // the bad value above.
    EXPECT_THROW(TagUpdateConverter::appendJson(text, TagUpdate{"2_1", "\xc3", std::nullopt, {}}),
                 nlohmann::json::exception);
}

}  // namespace
}  // namespace OstrelIot
