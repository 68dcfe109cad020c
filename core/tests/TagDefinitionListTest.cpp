#include "ostrel/core/TagDefinitionList.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;

namespace {

TagDefinition definition(std::string id, std::string name) {
    TagDefinition d;
    d.id = std::move(id);
    d.name = std::move(name);
    return d;
}

}  // namespace

// An index finds the first definition of each id inside the shared list, and
// a copy of the index stays usable after every other holder let go of it.
TEST(TagDefinitionIndex, FindsTheFirstOfEachIdInTheSharedList) {
    auto list =
        makeTagDefinitionList({definition("2_1", "Level"), definition("2_2", "Flow"), definition("2_1", "LevelAgain")});
    TagDefinitionIndex index(list);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.list().size(), 3u);
    ASSERT_NE(index.find("2_1"), nullptr);
    EXPECT_EQ(index.find("2_1")->name, "Level");
    EXPECT_EQ(index.find("2_1"), &(*list)[0]) << "a share, not a copy";
    EXPECT_EQ(index.find("2_3"), nullptr);
    EXPECT_FALSE(index.contains(""));

    auto const copy = index;
    list.reset();
    index = TagDefinitionIndex();
    EXPECT_TRUE(index.empty());
    EXPECT_TRUE(index.list().empty());
    ASSERT_NE(copy.find("2_2"), nullptr);
    EXPECT_EQ(copy.find("2_2")->name, "Flow");
}
