/*
 * Checks two rules for names in tables of examples: whether a name is one plain path component,
 * and the stricter one, whether it may name a project.
 */
#include "ostrel/core/SafeName.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace OstrelIot;

TEST(SafeName, APathComponentNamesOneEntryBelowItsFolder) {
    struct Case {
        std::string name;
        bool safe;
    };
    // Two dots matter just as the whole name, so a..b passes. The length 3 keeps the null byte in
    // the text.
    std::vector<Case> const cases{
        {"Plant", true}, {".hidden", true}, {"a..b", true}, {"", false},
        {".", false},    {"..", false},     {"a/b", false}, {std::string("a\0b", 3), false},
    };
    for (auto const& each : cases) EXPECT_EQ(isSafePathComponent(each.name), each.safe) << each.name;
}

TEST(SafeName, AProjectNameNamesNothingTheProjectsFolderHoldsForItself) {
    struct Case {
        std::string name;
        bool project;
    };
    // The reserved name is compared exactly, with case, while a leading dot is refused whatever
    // follows.
    std::vector<Case> const cases{
        {"ExamplePlant", true},
        {"Line 3", true},
        {"projects.json.old", true},
        {"Projects.json", true},
        {"projects.json", false},
        {".projects.json.4711-0.tmp", false},
        {".incoming", false},
        {".hidden", false},
        {"..", false},
        {"", false},
        {"a/b", false},
    };
    for (auto const& each : cases) EXPECT_EQ(isProjectName(each.name), each.project) << each.name;
}
