/*
 * Checks how Cli turns command-line arguments into folder overrides, help output or an exit code.
 * Each case wraps its arguments in a FixedArguments provider, hands that to a new Cli and calls
 * checkOptions, whose empty result means there is no exit code. Folder overrides are read with
 * getFolderLocations after that call; for help and rejected input the captured console output is
 * checked along with the code.
 */
#include "ostrel/host/Cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;

namespace {

class FixedArguments : public ICommandLineArgumentProvider {
public:
    explicit FixedArguments(std::vector<std::string> arguments) : arguments(std::move(arguments)) {}
    std::vector<std::string> getArguments() const override { return arguments; }

private:
    std::vector<std::string> arguments;
};

std::unique_ptr<Cli> makeCli(std::vector<std::string> arguments) {
    // Takes the place of argv[0], so the options under test begin at index 1. The list is a
    // by-value copy, so the test case's own stays unchanged for failure messages.
    arguments.insert(arguments.begin(), "ostrel-iot");
    return std::make_unique<Cli>("ostrel-iot Application", "ostrel-iot",
                                 std::make_unique<FixedArguments>(std::move(arguments)));
}

}  // namespace

TEST(Cli, FolderOptionsBecomeOverrides) {
    struct Case {
        std::vector<std::string> arguments;
        FolderLocations expected;
    };
    // An option left out gives no entry, while -u with an empty text still gives a UserData entry.
    std::vector<Case> const cases{
        {{}, {}},
        {{"-u", "/data/u"}, {{OstrelIotDirectory::UserData, "/data/u"}}},
        {{"--user-data", "relative/u"}, {{OstrelIotDirectory::UserData, "relative/u"}}},
        {{"-p", "/p", "-d", "/d"}, {{OstrelIotDirectory::Projects, "/p"}, {OstrelIotDirectory::Databases, "/d"}}},
        {{"--data-bases=/d", "--projects", "/p"},
         {{OstrelIotDirectory::Projects, "/p"}, {OstrelIotDirectory::Databases, "/d"}}},
        {{"-u", ""}, {{OstrelIotDirectory::UserData, ""}}},
    };
    for (auto const& testCase : cases) {
        auto cli = makeCli(testCase.arguments);
        EXPECT_EQ(cli->checkOptions(), std::nullopt);
        EXPECT_EQ(cli->getFolderLocations(), testCase.expected) << ::testing::PrintToString(testCase.arguments);
    }
}

TEST(Cli, HelpIsPrintedAndTheProcessEndsWithZero) {
    for (std::string const option : {"--help", "-h", "--help-all"}) {
        auto cli = makeCli({option});
        ::testing::internal::CaptureStdout();
        auto const code = cli->checkOptions();
        // Ends the capture before the checks: GoogleTest allows one stdout capturer at a time, and
        // the next round starts another.
        auto const out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 0) << option;
        EXPECT_NE(out.find("ostrel-iot Application"), std::string::npos) << out;
        EXPECT_NE(out.find("data folder"), std::string::npos) << out;
        EXPECT_NE(out.find("--user-data"), std::string::npos) << out;
    }
}

TEST(Cli, RejectedCommandLineGivesTheParserCode) {
    for (auto const& arguments :
         std::vector<std::vector<std::string>>{{"--bogus"}, {"-u"}, {"extra"}, {"-p", "/p", "-x"}}) {
        auto cli = makeCli(arguments);
        ::testing::internal::CaptureStderr();
        auto const code = cli->checkOptions();
        auto const err = ::testing::internal::GetCapturedStderr();
        // Stops here without a code, because the next check dereferences it.
        ASSERT_TRUE(code.has_value()) << ::testing::PrintToString(arguments);
        EXPECT_NE(*code, 0) << ::testing::PrintToString(arguments);
        EXPECT_FALSE(err.empty());
    }
}
