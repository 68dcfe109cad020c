/*
 * Tests what cleans up after a file write that was cut short, and the folder flushing that goes
 * with writing files. The first test settles which names pass for the writer's temporary files,
 * the second lets the removal loose on a tree that mixes such names with look-alikes, folders and
 * links, and the third covers flushing and creating folders. The tests share no state: each works
 * in temporary directories of its own. The removal deletes by name, so a name wrongly recognised
 * in the first test would mean a user's file lost in the second.
 */
#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

// Lists folders and links as well as files, by path relative to the folder. The iterator does not
// descend into linked folders by default, so a link shows up as one entry without what lies behind
// it. Iteration order is unspecified, hence the sort before comparing with a fixed list.
std::vector<std::string> filesBelow(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(InterruptedWrites, OnlyTheWritersOwnTemporaryNamesAreRecognised) {
    struct Case {
        std::string name;
        bool temporary;
    };
    // A recognised name is a dot, a target name that is not empty, a dot, digits, a dash, digits
    // and ".tmp", with nothing after it. In ".a-1.2-3.tmp" the target is "a-1" and the numbers are
    // 2 and 3.
    Case const cases[] = {
        {".projects.json.1234-0.tmp", true},
        {".TagsRuntime.json.7-18446744073709551615.tmp", true},
        {".a.1-2.tmp", true},
        {".a-1.2-3.tmp", true},  // the target's own name may hold dashes, digits and dots
        {"..1-2.tmp", false},    // no target name
        {".x.1-2.tmp.tmp", false},
        {"..tmp", false},
        {".1-2.tmp", false},   // no target name
        {"a.1-2.tmp", false},  // no leading dot
        {".a.1-2.TMP", false},
        {".a.1-.tmp", false},
        {".a.-2.tmp", false},
        {".a.12.tmp", false},
        {".a.1_2.tmp", false},
        {".a1-2.tmp", false},  // no dot before the process id
        {".a.x1-2.tmp", false},
        {".a.1-2.tmp~", false},
        {"notes.tmp", false},
        {".tmp", false},
        {"", false},
    };
    for (auto const& c : cases) EXPECT_EQ(isAtomicWriteTemporaryName(c.name), c.temporary) << c.name;

    // Whatever the writer names its file is recognised.
    TempDirectory dir;
    fs::path const target = dir / "config.json";
    std::string const pid = std::to_string(::getpid());
    // Ties the table to this process: its own id stands before the dash.
    EXPECT_TRUE(isAtomicWriteTemporaryName(".config.json." + pid + "-0.tmp"));
    writeFileAtomically(target, "{}");
    // After a write that succeeds, only the target is left.
    EXPECT_EQ(filesBelow(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(InterruptedWrites, LeftoversAreRemovedBelowTheFolderAndNothingElse) {
    TempDirectory dir;
    TempDirectory outside;
    fs::create_directories(dir / "configuration");
    fs::create_directories(dir / "projects/p1/tessal-webserver");
    writeTextFile(dir / "configuration/.global-configuration.json.41-0.tmp", "{\"part");
    writeTextFile(dir / "configuration/global-configuration.json", "{}");
    writeTextFile(dir / "projects/.projects.json.99-3.tmp", "[");
    writeTextFile(dir / "projects/p1/.TagsRuntime.json.5-12.tmp", "");
    writeTextFile(dir / "projects/p1/tessal-webserver/.configuration.json.5-13.tmp", "x");
    // Look-alikes and other people's files stay.
    writeTextFile(dir / "projects/p1/notes.tmp", "mine");
    writeTextFile(dir / "projects/p1/.configuration.json.5-13.tmp.bak", "mine");
    writeTextFile(dir / "projects/p1/configuration.json.5-13.tmp", "mine");
    // The name matches in full, but it is a folder, so it has to stay.
    fs::create_directories(dir / "projects/p1/.folder.json.1-1.tmp");
    // Links are neither removed nor followed.
    writeTextFile(outside / ".other.json.1-1.tmp", "not ours to remove");
    fs::create_directory_symlink(outside.path(), dir / "projects/link");
    // This link's own name matches too: it stays only because it is a link.
    fs::create_symlink(outside / ".other.json.1-1.tmp", dir / "projects/.linked.json.1-2.tmp");

    // The four are those numbered 41-0, 99-3, 5-12 and 5-13; the empty 5-12 file counts like the
    // others.
    EXPECT_EQ(removeLeftoverTemporaryFiles(dir.path()), 4u);
    EXPECT_EQ(filesBelow(dir.path()), (std::vector<std::string>{
                                          "configuration",
                                          "configuration/global-configuration.json",
                                          "projects",
                                          "projects/.linked.json.1-2.tmp",
                                          "projects/link",
                                          "projects/p1",
                                          "projects/p1/.configuration.json.5-13.tmp.bak",
                                          "projects/p1/.folder.json.1-1.tmp",
                                          "projects/p1/configuration.json.5-13.tmp",
                                          "projects/p1/notes.tmp",
                                          "projects/p1/tessal-webserver",
                                      }));
    // The listing above does not reach behind the link, so the file there is checked by itself.
    EXPECT_TRUE(fs::exists(outside / ".other.json.1-1.tmp"));

    EXPECT_EQ(removeLeftoverTemporaryFiles(dir / "missing"), 0u) << "a missing folder is no error";
    // A path that is a file instead of a folder removes nothing and raises nothing.
    EXPECT_EQ(removeLeftoverTemporaryFiles(dir / "configuration/global-configuration.json"), 0u);
}

// A removal or a new name is reported as stored once its folder is flushed:
// a folder that cannot be flushed says so instead of passing for flushed.
TEST(FolderSync, AFolderThatCannotBeFlushedIsReportedNotPassedOver) {
    TempDirectory dir;
    writeTextFile(dir.path() / "file.json", "{}");
    EXPECT_NO_THROW(syncFolder(dir.path()));
    // Folders made for a file come with their entries flushed; a file in
    // the way of one is an error, not a folder.
    EXPECT_NO_THROW(createFoldersSynced(dir.path() / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
    EXPECT_THROW(createFoldersSynced(dir.path() / "file.json" / "c"), fs::filesystem_error);
    for (auto const& path : {dir.path() / "missing", dir.path() / "file.json"}) {
        // Caught by hand instead of with EXPECT_THROW because the path inside the error is checked
        // as well.
        try {
            syncFolder(path);
            ADD_FAILURE() << path << " passed for a flushed folder";
        } catch (fs::filesystem_error const& error) {
            EXPECT_EQ(error.path1(), path);
        }
    }
}
