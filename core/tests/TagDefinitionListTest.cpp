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
    ASSERT_NE(index.lookup("2_1"), nullptr);
    EXPECT_EQ(index.lookup("2_1")->name, "Level");
    EXPECT_EQ(index.lookup("2_1"), &(*list)[0]) << "a share, not a copy";
    EXPECT_EQ(index.lookup("2_3"), nullptr);
    EXPECT_FALSE(index.contains(""));

    auto const copy = index;
    list.reset();
    index = TagDefinitionIndex();
    EXPECT_TRUE(index.empty());
    EXPECT_TRUE(index.list().empty());
    ASSERT_NE(copy.lookup("2_2"), nullptr);
    EXPECT_EQ(copy.lookup("2_2")->name, "Flow");
}

// The first of a repeated id, and the ids in ascending byte order as an
// ordered map gives them, whatever order the list has.
TEST(DefinitionIndex, KeepsTheFirstOfARepeatedIdAndIteratesInIdOrder) {
    std::vector<TagDefinition> const items{definition("b", "1"), definition("B", "2"), definition("a", "3"),
                                           definition("b", "4"), definition("b", "5"), definition("c", "6")};
    DefinitionIndex<TagDefinition> const index(items);
    EXPECT_EQ(index.at("b").name, "1");
    EXPECT_EQ(index.list().size(), 6u);

    std::vector<std::string> ids;
    for (auto const& [id, definition] : index) ids.push_back(id + "=" + definition.name);
    EXPECT_EQ(ids, (std::vector<std::string>{"B=2", "a=3", "b=1", "c=6"}));
    EXPECT_EQ(index.find("a")->second.name, "3");
    EXPECT_EQ(index.find("d"), index.end());
    EXPECT_THROW(index.at("d"), std::out_of_range);
    EXPECT_EQ(index.count("c"), 1u);
}
