/*
 * Checks how a requested path and a root folder turn into the file to deliver, or into nullopt
 * when nothing may be delivered. Each test builds a real folder tree with links in a temporary
 * directory, because the result depends on what exists on disk and where links lead.
 */
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/StaticFilePathHelper.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

StaticFilePathHelper makeHelper() {
    return StaticFilePathHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>());
}

}  // namespace

TEST(StaticFilePathHelper, ServesFilesInsideTheRootOnly) {
    TempDirectory dir;
    auto const root = dir / "www";
    writeTextFile(root / "index.html", "root page");
    writeTextFile(root / "app.js", "js");
    writeTextFile(root / "docs/index.html", "docs page");
    writeTextFile(root / "LICENSE", "no extension");
    fs::create_directories(root / "empty");
    fs::create_directories(root / "bundle.v2/inner");  // a folder named like a file
    writeTextFile(dir / "secret.txt", "outside");
    // The name www2 begins with www, so a check that compares the paths as plain text prefixes
    // would take this folder for a part of the root.
    writeTextFile(dir / "www2/page.html", "sibling root");
    fs::create_directory_symlink(dir.path(), root / "escape");
    fs::create_symlink(dir / "secret.txt", root / "secret.txt");
    fs::create_symlink(root / "app.js", root / "alias.js");

    struct Case {
        std::string requested;
        std::optional<fs::path> expected;
    };
    // A missing path without an extension gets the root page, a missing one with an extension gets
    // nothing. The explicit length 12 keeps the null character inside the last request: its text
    // ends in .js, but a C string would stop at the existing LICENSE.
    std::vector<Case> const cases = {
        {"/", root / "index.html"},
        {"/app.js", root / "app.js"},
        {"app.js", root / "app.js"},
        {"/docs", root / "docs/index.html"},
        {"/docs/", root / "docs/index.html"},
        {"/app/route", root / "index.html"},  // the web application's own routes
        {"/missing.js", std::nullopt},
        {"/empty", std::nullopt},  // a folder without index.html
        {"/bundle.v2", std::nullopt},
        {"/LICENSE", std::nullopt},  // an existing file without extension is never delivered
        {"/../secret.txt", std::nullopt},
        {"/../../../../etc/passwd", std::nullopt},
        {"/docs/../../secret.txt", std::nullopt},
        {"/../www2/page.html", std::nullopt},
        {"/escape/secret.txt", std::nullopt},
        {"/secret.txt", std::nullopt},
        {"/alias.js", root / "app.js"},        // a link that stays inside
        {"/%2e%2e/secret.txt", std::nullopt},  // not decoded twice: a name that does not exist
        {std::string("/LICENSE\0.js", 12), std::nullopt},
    };
    auto const helper = makeHelper();
    for (auto const& c : cases) {
        EXPECT_EQ(helper.getPath(root, c.requested), c.expected) << c.requested;
    }
    // Still encoded, a climb without extension falls back to the root page.
    EXPECT_EQ(helper.getPath(root, "/%2e%2e/%2e%2e/etc/passwd"), root / "index.html");
    // Without decoding, this is a single name containing dots, so it counts as a missing file with
    // an extension and gets no root page.
    EXPECT_EQ(helper.getPath(root, "/..%2f..%2fetc%2fpasswd"), std::nullopt);

    // The fallback needs the page itself: without index.html, routes yield nothing either.
    fs::remove(root / "index.html");
    EXPECT_EQ(helper.getPath(root, "/"), std::nullopt);
    EXPECT_EQ(helper.getPath(root, "/app/route"), std::nullopt);
}

// The result is the resolved path below real, so the root has to be resolved as well before the
// two are compared.
TEST(StaticFilePathHelper, AcceptsARootReachedThroughALink) {
    TempDirectory dir;
    writeTextFile(dir / "real/app.js", "js");
    fs::create_directory_symlink(dir / "real", dir / "www");
    EXPECT_EQ(makeHelper().getPath(dir / "www", "/app.js"), dir / "real/app.js");
}
