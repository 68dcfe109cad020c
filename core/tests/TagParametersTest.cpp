/*
 * Checks that TagParameters reads like an ordered string map while copies share their storage
 * until one of them is changed. The first test covers lookup and conversion from and to std::map;
 * the second changes copies in several ways and looks back at the original to see it untouched.
 */
#include "ostrel/core/TagParameters.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using OstrelIot::TagParameters;

namespace {

std::vector<std::string> keys(TagParameters const& parameters) {
    std::vector<std::string> result;
    for (auto const& [key, value] : parameters) result.push_back(key);
    return result;
}

}  // namespace

TEST(TagParametersTest, ReadsAsTheOrderedMapItReplaces) {
    // Out of order and a repeated key: sorted, the first of the two stays.
    TagParameters const parameters{{"Modbus Objekt", "3"}, {"Address", "12"}, {"Connection", "plc"}, {"Address", "99"}};
    // Of the two Address entries "12" wins over the later "99", so four entries leave three keys.
    EXPECT_EQ(keys(parameters), (std::vector<std::string>{"Address", "Connection", "Modbus Objekt"}));
    EXPECT_EQ(parameters.at("Address"), "12");
    EXPECT_TRUE(parameters.contains("Connection"));
    EXPECT_EQ(parameters.count("Datentype"), 0u);
    EXPECT_EQ(parameters.find("Datentype"), parameters.end());
    EXPECT_THROW((void)parameters.at("Datentype"), std::out_of_range);
    // The empty key of an unused slot is a key like any other.
    std::map<std::string, std::string> const fromParser{{"", ""}, {"Topic", "a/b"}};
    EXPECT_EQ(TagParameters(fromParser).toMap(), fromParser);
    EXPECT_TRUE(TagParameters().empty());
}

TEST(TagParametersTest, CopiesShareOneBlockAndAChangeMakesItsOwn) {
    TagParameters original{{"Address", "12"}, {"Connection", "plc"}};
    auto copy = original;
    // Shared, not copied: the holders of a definition list pay for its
    // parameters once.
    EXPECT_EQ(&*copy.begin(), &*original.begin());

    // The first change gives copy its own block; written in place, it would show up in original
    // too.
    copy.insert_or_assign("Address", "40");
    copy.insert_or_assign("Datentype", "4");
    EXPECT_EQ(original.at("Address"), "12");
    EXPECT_FALSE(original.contains("Datentype"));
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"Address", "Connection", "Datentype"}));
    EXPECT_EQ(copy.at("Address"), "40");

    auto third = original;
    // operator[] lets the caller write through its result, so the block has to be separated before
    // it returns, for a present key as for a new one.
    third["Connection"] = "other";
    third["Bit Adresse"] = "3";
    EXPECT_EQ(original.at("Connection"), "plc");
    EXPECT_EQ(third.at("Connection"), "other");
    EXPECT_EQ(third.at("Bit Adresse"), "3");

    // A present key makes emplace return false and keep "40", unlike insert_or_assign above.
    EXPECT_FALSE(copy.emplace("Address", "1"));
    EXPECT_EQ(copy.at("Address"), "40");
    EXPECT_EQ(copy.erase("Address"), 1u);
    EXPECT_EQ(copy.erase("Address"), 0u);
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"Connection", "Datentype"}));
    EXPECT_EQ(original.size(), 2u);

    EXPECT_NE(copy, original);
    // Equality goes by content: an object rebuilt from the map still compares equal.
    EXPECT_EQ(TagParameters(original.toMap()), original);
}
