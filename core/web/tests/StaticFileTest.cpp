#include "ostrel/web/StaticFile.hpp"

#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using OstrelIot::Testing::TempDirectory;
using OstrelIot::Testing::writeTextFile;
using OstrelIot::Web::answerFile;
using OstrelIot::Web::Response;

namespace {

std::string contentType(Response const& response) {
    auto const* type = response.headers.find("Content-Type");
    return type ? *type : "";
}

}  // namespace

TEST(StaticFile, AnswersAFileWithTheTypeOfItsExtension) {
    TempDirectory root;
    writeTextFile(root / "app.js", "let a = 1;");
    writeTextFile(root / "empty.css", "");
    writeTextFile(root / "LOGO.PNG", "png");
    struct Case {
        char const* name;
        std::string body;
        std::string type;
    };
    Case const cases[] = {
        {"app.js", "let a = 1;", "application/javascript"},
        {"empty.css", "", "text/css"},  // empty is not unreadable
        {"LOGO.PNG", "png", ""},        // extensions compare with their letter case
    };
    for (auto const& c : cases) {
        Response response;
        answerFile(root / c.name, response);
        EXPECT_EQ(response.status, 200u) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(contentType(response), c.type) << c.name;
    }
}

// None of these may go out as an empty success, and none may hold the
// event loop: a FIFO without writer blocks a plain open() for ever.
TEST(StaticFile, AnswersNotFoundForWhatCannotBeRead) {
    TempDirectory root;
    std::filesystem::create_directory(root / "folder.js");
    ASSERT_EQ(::mkfifo((root / "feed.js").c_str(), 0644), 0);
    writeTextFile(root / "locked.js", "secret");
    std::filesystem::permissions(root / "locked.js", std::filesystem::perms::none);
    std::vector<std::string> names{"missing.js", "folder.js", "feed.js"};
    // Root reads any file whatever its mode.
    if (::geteuid() != 0) names.emplace_back("locked.js");
    for (auto const& name : names) {
        Response response;
        answerFile(root / name, response);
        EXPECT_EQ(response.status, 404u) << name;
        EXPECT_TRUE(response.body.empty()) << name;
        EXPECT_TRUE(response.headers.empty()) << name;
    }
}
