/*
 * Pins down how versions are parsed, ordered and turned into the state number of a project.
 * compareVersions() gives 1 for a project older than the runtime, 2 for a newer one, and 0 for the
 * same version or one that cannot be read.
 */
#include "ostrel/system-state/ProjectHandling.hpp"
#include "ostrel/system-state/SemanticVersion.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot::SystemService;

TEST(SemanticVersion, ProjectStateComparesWithTheRuntimeWithoutItsLastPart) {
    struct Case {
        char const* project;
        int state;
    };
    // "6.4.5-rc.1" gives 1 because a pre-release comes before 6.4.5, while "6.4", "v6.4.5" and
    // "6.4.5-gamma" do not parse and so give 0.
    Case const cases[] = {
        {"6.4.5", 0},   {"6.4.4", 1}, {"6.5.0", 2},     {"6.4.300", 0},  // a part above 255
        {"", 0},        {"7.0.0", 2}, {"5.255.255", 1}, {"6.4.6", 2},       {"6.4.5-rc.1", 1}, {"6.4.5-alpha", 1},
        {"6.4.5.0", 0}, {"6.4", 0},   {"v6.4.5", 0},    {"6.4.5-gamma", 0}, {"6.4.5 ", 0},     {"-6.4.5", 0},
    };
    for (auto const& c : cases) EXPECT_EQ(ProjectHandling::compareVersions("6.4.5.0", c.project), c.state) << c.project;
}

TEST(SemanticVersion, PreReleasesComeBeforeTheRelease) {
    char const* const ascending[] = {"1.2.3-alpha",  "1.2.3-alpha.1", "1.2.3-alpha.12", "1.2.3-beta",
                                     "1.2.3-beta.2", "1.2.3-rc",      "1.2.3-rc.1",     "1.2.3",
                                     "1.2.10",       "1.10.0",        "2.0.0-alpha",    "255.255.255"};
    // Comparing neighbours is enough for an ordered list. Parts compare as numbers, so 1.2.10
    // comes after 1.2.3 and before 1.10.0.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto const lower = SemanticVersion::parse(ascending[i]);
        auto const higher = SemanticVersion::parse(ascending[i + 1]);
        ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
    }
    EXPECT_EQ(SemanticVersion::parse("06.4.5"), SemanticVersion::parse("6.4.5"));
    // Numbers end at 255, in the pre-release part too, and "rc1" lacks its dot.
    for (char const* invalid : {"1.2.3-rc.", "1.2.3-rc.256", "1.2.3-rc1", "1.2.-3", "1..3", "1.2.3+build", "256.0.0"})
        EXPECT_FALSE(SemanticVersion::parse(invalid)) << invalid;
}
