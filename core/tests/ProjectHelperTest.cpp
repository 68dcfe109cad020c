/*
 * Runs the project helper on real files in a temporary home and checks how projects are selected,
 * listed, versioned and deleted. The selection is kept in projects.json, where the first usable
 * name is the current project, so the tests either write that file and ask the helper or call the
 * helper and read the file back. A deletion has two stages: detachProject renames the folders and
 * updates the list, then removeDetachedFolder empties what was renamed. removeLeftoversOfDeletions
 * finishes at the next start what a stop cut short. The database path provider follows the same
 * selection.
 */
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/NoProjectException.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/SQLiteDatabasePathProvider.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>

using namespace OstrelIot;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

// Wired to the real file and directory classes, so the tests work on the disk. The database path
// test makes a second helper here and expects it to see what the first one selected.
std::unique_ptr<ProjectHelper> makeProjectHelper() {
    return std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                           std::make_unique<DirectoryHelper>());
}

class Projects : public ::testing::Test {
protected:
    fs::path projectsFolder() const { return home.path() / ".local/ostrel-iot/projects"; }
    fs::path databasesFolder() const { return home.path() / ".local/ostrel-iot/databases"; }
    fs::path listFile() const { return projectsFolder() / "projects.json"; }
    // Parsed anew from the disk at each call, so it shows what was really written, not what a
    // helper may hold in memory. A missing or damaged file fails the test here.
    nlohmann::json list() const { return nlohmann::json::parse(readTextFile(listFile())); }

    // Declared before the helper, so it is constructed first and destroyed last: the helper is
    // made with the temporary home already there.
    TempHome home;
    std::unique_ptr<ProjectHelper> projects = makeProjectHelper();
};

}  // namespace

TEST_F(Projects, CurrentProjectIsTheFirstListedOrDefault) {
    EXPECT_EQ(projects->projectConfigurationFilePath(), listFile());
    EXPECT_EQ(projects->getCurrentProjectName(), "default") << "no list";
    EXPECT_EQ(projects->getCurrentProjectDirectory(), projectsFolder() / "default");

    struct Case {
        std::string content;
        std::string current;
    };
    // Two rules decide: content that is not a readable array gives "default", and within an array
    // the first usable name wins. In [1, "p1"] the number is skipped and p1 is current; in [1]
    // nothing is left, so "default" is.
    std::vector<Case> const cases = {
        {"[]", "default"},
        {"{\"a\": 1}", "default"},
        {"not json", "default"},
        {"", "default"},
        {"[\"p2\", \"p1\"]", "p2"},
        // Names that would lead out of the projects folder are passed over.
        {"[\"../etc\", \"p1\"]", "p1"},
        {"[\"..\", \".\", \"\"]", "default"},
        // So are names of the projects folder's own files.
        {"[\"projects.json\", \".incoming\", \"p1\"]", "p1"},
        // Entries that are not texts are passed over too: the first usable
        // one decides, and a damaged list never stops the start.
        {"[1]", "default"},
        {"[1, \"p1\"]", "p1"},
        {"[null, {\"a\": 1}, [\"p3\"], true, 2.5, \"p2\", \"p1\"]", "p2"},
        // A list past its bound in bytes is not read, as an unreadable one.
        {"[\"p1\"" + std::string(ProjectFileBounds::MAX_SETTINGS_FILE_BYTES, ' ') + "]", "default"},
    };
    // The same helper answers for each content in turn, so it has to read the list again at every
    // question; a name kept from an earlier case would fail the next one.
    for (auto const& c : cases) {
        writeTextFile(listFile(), c.content);
        EXPECT_EQ(projects->getCurrentProjectName(), c.current) << c.content;
        EXPECT_EQ(projects->getCurrentProjectDirectory(), projectsFolder() / c.current) << c.content;
    }
}

TEST_F(Projects, SelectingPutsTheNameFirstOnceAndEmptyMeansDefault) {
    // Neither the list nor a folder "a" exists yet: selecting creates the file and does not need
    // the project to be installed. The exact text pins the indent of four and the closing line
    // feed.
    projects->setCurrentProject("a");
    EXPECT_EQ(readTextFile(listFile()), "[\n    \"a\"\n]\n");

    struct Case {
        nlohmann::json before;
        std::string selected;
        nlohmann::json after;
    };
    // The selected name goes to the front and the others keep their order, each once: b, a, b with
    // c selected becomes c, b, a. Unusable names are dropped on the way, so ../x does not survive
    // the rewrite.
    std::vector<Case> const cases = {
        {{"b", "a"}, "a", {"a", "b"}},
        {{"b", "a", "b"}, "c", {"c", "b", "a"}},
        {{"p1"}, "", {"default", "p1"}},
        {{"../x", "p1"}, "p2", {"p2", "p1"}},
    };
    for (auto const& c : cases) {
        writeTextFile(listFile(), c.before.dump());
        projects->setCurrentProject(c.selected);
        EXPECT_EQ(list(), c.after) << c.before.dump() << " + " << c.selected;
    }
    // Entries that are not texts are dropped when the list is written anew.
    writeTextFile(listFile(), "[\"a\", 2, null, \"c\"]");
    projects->setCurrentProject("b");
    EXPECT_EQ(list(), nlohmann::json({"b", "a", "c"}));
}

// Every name ever selected stays listed, so the list only grows: it is
// written within what its reader takes, the oldest names going first.
TEST_F(Projects, TheListStaysWithinWhatItsReaderTakes) {
    // The leading number makes each name unique, and the padding makes it at least 241 bytes long,
    // so that few names fill the file while each still fits a usual folder name's limit of 255
    // bytes.
    auto const name = [](std::size_t number) { return std::to_string(number) + std::string(240, 'p'); };
    nlohmann::json full = nlohmann::json::array();
    std::size_t count = 0;
    // Each name as written with its quotes, comma, line feed and indent.
    for (std::size_t bytes = 4; bytes + 300 < ProjectFileBounds::MAX_SETTINGS_FILE_BYTES;) {
        full.push_back(name(count++));
        // The 8 are four spaces of indent, two quotes, a comma and a line feed; name 0 thus adds
        // 241 + 8 = 249 bytes. The loop ends with at most 300 bytes left below the bound.
        bytes += full.back().get_ref<std::string const&>().size() + 8;
    }
    writeTextFile(listFile(), full.dump(4));
    ASSERT_LE(fs::file_size(listFile()), ProjectFileBounds::MAX_SETTINGS_FILE_BYTES);
    ASSERT_EQ(projects->getCurrentProjectName(), name(0));

    // Three more names need at least 747 bytes where at most 300 are left, so older names have to
    // go. Reading the current name back each time shows that the file just written is still
    // accepted by its reader.
    for (std::size_t added = 0; added < 3; ++added) {
        projects->setCurrentProject(name(count + added));
        EXPECT_LE(fs::file_size(listFile()), ProjectFileBounds::MAX_SETTINGS_FILE_BYTES);
        EXPECT_EQ(projects->getCurrentProjectName(), name(count + added));
    }
    // The list now begins with count + 2, count + 1, count and then name 0, which led the list
    // before. Names are therefore cut from the end, where the longest unselected ones stand.
    auto const written = list();
    EXPECT_EQ(written[1], name(count + 1));
    EXPECT_EQ(written[3], name(0)) << "the newest of the older names stay";
    EXPECT_NE(written.back(), name(count - 1)) << "the oldest name went";
}

TEST_F(Projects, AProjectFolderThatLeadsOutsideTheProjectsFolderIsRefused) {
    TempDirectory outside;
    // The target holds a RorEdur folder, as an installed project does, so the links to it are
    // refused for where they lead and not for a missing part.
    fs::create_directories(outside / "RorEdur");
    fs::create_directories(projectsFolder() / "p1/RorEdur");
    fs::create_directory_symlink(outside.path(), projectsFolder() / "out");
    fs::create_directory_symlink(fs::relative(outside.path(), projectsFolder()), projectsFolder() / "outRelative");
    fs::create_directory_symlink("p1", projectsFolder() / "alias");
    fs::create_directory_symlink(projectsFolder(), projectsFolder() / "self");
    fs::create_directory_symlink(projectsFolder() / "missing", projectsFolder() / "dangling");
    // Had the relative link been built wrongly, it would dangle and be refused for that reason,
    // and its case below would prove nothing.
    ASSERT_TRUE(fs::exists(projectsFolder() / "outRelative/RorEdur")) << "the relative link leads out";

    struct Case {
        nlohmann::json list;
        std::string current;
    };
    std::vector<Case> const cases = {
        {{"out", "p1"}, "p1"},
        {{"outRelative"}, "default"},
        {{"self", "dangling", "alias"}, "alias"},  // a link that stays inside is a project folder
        {{"out", "dangling"}, "default"},
    };
    for (auto const& c : cases) {
        writeTextFile(listFile(), c.list.dump());
        EXPECT_EQ(projects->getCurrentProjectName(), c.current) << c.list;
        EXPECT_EQ(projects->getCurrentProjectDirectory(), projectsFolder() / c.current) << c.list;
    }

    writeTextFile(listFile(), "[\"p1\"]");
    for (std::string const name : {"out", "outRelative", "self", "dangling"}) {
        EXPECT_THROW(projects->setCurrentProject(name), std::invalid_argument) << name;
    }
    EXPECT_EQ(list(), nlohmann::json({"p1"})) << "nothing written";
    // "default" is listed although it has no folder here, and "alias" because its target p1 lies
    // inside. The links leading out are left out even though RorEdur can be reached through them.
    EXPECT_EQ(projects->getAllProjectNames(), (std::unordered_set<std::string>{"default", "p1", "alias"}));

    // With no usable project and "default" itself leading out there is no
    // project folder at all.
    fs::create_directory_symlink(outside.path(), projectsFolder() / "default");
    writeTextFile(listFile(), "[\"out\"]");
    // The fallback gets the same check as a listed name, so the directory query throws. The
    // version query answers with an empty text instead. The one entry counted outside is the
    // RorEdur made above.
    EXPECT_THROW(projects->getCurrentProjectDirectory(), std::invalid_argument);
    EXPECT_EQ(projects->getCurrentProjectVersion(), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1)
        << "nothing written outside";
}

TEST_F(Projects, RefusesNamesThatAreNotASingleFolderName) {
    fs::create_directories(projectsFolder() / "p1/RorEdur");
    fs::create_directories(databasesFolder() / "p1");
    projects->setCurrentProject("p1");
    // The name with a null byte is given its length of 4, since the literal alone would end at
    // "p1". Code that passed it on as a C string would then select or delete the real p1, whose
    // folders are there to show such damage.
    for (std::string const& name : std::vector<std::string>{".", "..", "../p1", "p1/RorEdur", "/tmp",
                                                            std::string("p1\0x", 4), "projects.json", ".incoming"}) {
        EXPECT_THROW(projects->setCurrentProject(name), std::invalid_argument) << name;
        EXPECT_THROW(projects->deleteProject(name), std::invalid_argument) << name;
    }
    // An empty name means "default" when selecting but is refused when deleting: appended to the
    // projects folder it adds no component, so the deletion would aim at the whole folder.
    EXPECT_THROW(projects->deleteProject(""), std::invalid_argument) << "the projects folder itself";
    EXPECT_EQ(list(), nlohmann::json({"p1"}));
    EXPECT_TRUE(fs::exists(projectsFolder() / "p1/RorEdur"));
    EXPECT_TRUE(fs::exists(databasesFolder() / "p1"));
}

TEST_F(Projects, ListsInstalledProjectsAndDeletesOneWithItsDatabases) {
    EXPECT_EQ(projects->getAllProjectNames(), std::unordered_set<std::string>{"default"}) << "no projects folder";
    fs::create_directories(projectsFolder() / "p1/RorEdur");
    fs::create_directories(projectsFolder() / "p2");
    writeTextFile(projectsFolder() / "p3", "a file");
    // A project counts as installed when its folder holds RorEdur: p2 lacks it and p3 is a plain
    // file, so neither is listed.
    EXPECT_EQ(projects->getAllProjectNames(), (std::unordered_set<std::string>{"default", "p1"}));

    writeTextFile(databasesFolder() / "p1/alerts.db", "db");
    projects->setCurrentProject("p1");
    projects->deleteProject("p1");
    EXPECT_FALSE(fs::exists(projectsFolder() / "p1"));
    EXPECT_FALSE(fs::exists(databasesFolder() / "p1"));
    EXPECT_EQ(list(), nlohmann::json::array()) << "a deleted project leaves the list";
    projects->deleteProject("p1");  // already gone: no error

    writeTextFile(projectsFolder() / "p4", "a file");
    // A valid name whose entry is not a folder fails with a runtime_error, whereas a refused name
    // gives an invalid_argument. The two types are unrelated below std::exception, so callers can
    // tell them apart.
    EXPECT_THROW(projects->deleteProject("p4"), std::runtime_error);
}

TEST_F(Projects, ReadsTheBuildVersionOfTheCurrentProject) {
    projects->setCurrentProject("p1");
    auto const info = projectsFolder() / "p1" / ProjectHelper::PROJECT_INFO_FILE_PATH;
    EXPECT_EQ(projects->getCurrentProjectVersion(), "") << "no config.js";
    struct Case {
        std::string content;
        std::string version;
    };
    // The version is three numbers in single quotes after buildVersion. A suffix is cut off, so
    // 2.3.11-rc1 gives 2.3.11, while double quotes or just two numbers give an empty text.
    std::vector<Case> const cases = {
        {"var config = { buildVersion: '1.4.12', name: 'x' };", "1.4.12"},
        {"buildVersion: '2.3.11-rc1'", "2.3.11"},
        {"buildVersion: \"2.3.11\"", ""},
        {"buildVersion: '2.3'", ""},
        // A file past its bound in bytes is not read.
        {"buildVersion: '1.4.12'" + std::string(ProjectFileBounds::MAX_PICTURE_LIST_BYTES, ' '), ""},
    };
    for (auto const& c : cases) {
        writeTextFile(info, c.content);
        // A new capture for each case keeps the counts apart: the oversized file must be logged
        // once, and a file that merely has no usable version must not log this message.
        LogCapture log;
        EXPECT_EQ(projects->getCurrentProjectVersion(), c.version) << c.content.substr(0, 40);
        EXPECT_EQ(log.count("system: The project's version is not read: \"config.js\" takes"),
                  c.content.size() > ProjectFileBounds::MAX_PICTURE_LIST_BYTES ? 1u : 0u)
            << log.dump();
    }
}

TEST_F(Projects, DatabasePathsLieInTheCurrentProjectsDatabaseFolder) {
    SQLiteDatabasePathProvider databases(makeProjectHelper(), std::make_unique<DirectoryHelper>());
    projects->setCurrentProject("p1");
    // The provider owns a different helper from the one that selected p1, so the selection reaches
    // it through the list file. Asking for a path creates the project's database folder but not
    // the database itself.
    EXPECT_EQ(databases.getDatabasePath("alerts"), databasesFolder() / "p1/alerts.db");
    EXPECT_TRUE(fs::is_directory(databasesFolder() / "p1"));
    EXPECT_FALSE(fs::exists(databasesFolder() / "p1/alerts.db"));

    struct NoProject final : IProjectHelper {
        fs::path getCurrentProjectDirectory() const override { return {}; }
        void setCurrentProject(std::string const&) const override {}
        std::string getCurrentProjectName() const override { return ""; }
        std::string getCurrentProjectVersion() const override { return ""; }
        std::unordered_set<std::string> getAllProjectNames() const override { return {}; }
        void deleteProject(std::string const&) const override {}
    };
    // With an empty project name and directory there is no folder to put a database in, so the
    // provider has to throw rather than build a path from empty parts.
    SQLiteDatabasePathProvider none(std::make_unique<NoProject>(), std::make_unique<DirectoryHelper>());
    try {
        none.getDatabasePath("alerts");
        FAIL();
    } catch (NoProjectException const& e) {
        EXPECT_STREQ(e.what(), "No project loaded");
    }
}

// A deletion renames the project's folders out of the list's reach, then
// drops the name from the list; the folders it hands back are removed after,
// entry by entry, until a stop. What a stop or a crash leaves is removed at
// the next start, the database folder of a project whose own folder was
// already renamed included.
TEST_F(Projects, ADeletionDetachesTheFoldersFirstAndTheStartRemovesWhatItLeft) {
    writeTextFile(projectsFolder() / "p1/RorEdur/index.html", "page");
    writeTextFile(databasesFolder() / "p1/alerts.db", "db");
    fs::create_directories(projectsFolder() / "p2/RorEdur");
    // Selecting p1 and then p2 leaves the list as p2, p1. The deletion below thus removes a name
    // that is not current, and p2 must stay selected.
    projects->setCurrentProject("p1");
    projects->setCurrentProject("p2");

    auto const detached = projects->detachProject("p1");
    ASSERT_EQ(detached.size(), 2u);
    for (auto const& folder : detached) {
        EXPECT_TRUE(isDetachedProjectFolderName(folder.filename().string())) << folder;
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
    // Each folder is renamed within its own parent, the project's first and the databases' second.
    // The tests below rely on that order of the result.
    EXPECT_EQ(detached[0].parent_path(), projectsFolder());
    EXPECT_EQ(detached[1].parent_path(), databasesFolder());
    EXPECT_FALSE(fs::exists(projectsFolder() / "p1"));
    EXPECT_FALSE(fs::exists(databasesFolder() / "p1"));
    EXPECT_EQ(list(), nlohmann::json({"p2"}));
    EXPECT_EQ(projects->getAllProjectNames(), (std::unordered_set<std::string>{"default", "p2"}));

    // A stop before the first entry leaves the folder whole.
    std::atomic<bool> stopped{true};
    // The false return tells that the folder is not gone yet. It is left there on purpose, as one
    // of the leftovers the start has to find further down.
    EXPECT_FALSE(removeDetachedFolder(detached[0], stopped));
    EXPECT_TRUE(fs::exists(detached[0] / "RorEdur/index.html"));
    std::atomic<bool> const going{false};
    EXPECT_TRUE(removeDetachedFolder(detached[1], going));
    EXPECT_FALSE(fs::exists(detached[1]));

    // A kill right after the project folder's rename: the project is gone,
    // its databases go at the next start. A database folder whose project
    // is there again (uploaded since) stays.
    writeTextFile(databasesFolder() / "p3/alerts.db", "db");
    fs::create_directories(projectsFolder() / ".p3.1-0.deleted/RorEdur");
    writeTextFile(databasesFolder() / "p2/alerts.db", "db");
    fs::create_directories(projectsFolder() / ".p2.1-1.deleted/RorEdur");
    writeTextFile(projectsFolder() / ".p5.tmp", "not ours");
    LogCapture log;
    // The four are the project folder p1 left above, the two .deleted folders of p3 and p2, and
    // the databases of p3, which has no project folder any more.
    EXPECT_EQ(projects->removeLeftoversOfDeletions(), 4u) << log.dump();
    EXPECT_TRUE(log.contains("system: Removed 4 folder(s) of project deletions that a stop cut short")) << log.dump();
    EXPECT_FALSE(fs::exists(detached[0]));
    EXPECT_FALSE(fs::exists(databasesFolder() / "p3"));
    EXPECT_TRUE(fs::exists(databasesFolder() / "p2/alerts.db"));
    EXPECT_TRUE(fs::exists(projectsFolder() / "p2/RorEdur"));
    EXPECT_TRUE(fs::exists(projectsFolder() / ".p5.tmp"));
    std::vector<std::string> left;
    for (auto const& folder : {projectsFolder(), databasesFolder()}) {
        for (auto const& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    }
    // The order of a directory iterator is unspecified, hence the sort. p2 appears twice because
    // its project folder and its database folder both stay.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".p5.tmp", "p2", "p2", "projects.json"}));
}

// A deletion that cannot be whole changes nothing: a file where the
// database folder is expected is refused before any folder is renamed.
TEST_F(Projects, ADeletionThatCannotBeWholeLeavesTheProjectAsItWas) {
    fs::create_directories(projectsFolder() / "p1/RorEdur");
    writeTextFile(databasesFolder() / "p1", "a file");
    projects->setCurrentProject("p1");
    EXPECT_THROW(projects->deleteProject("p1"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(projectsFolder() / "p1/RorEdur"));
    EXPECT_EQ(list(), nlohmann::json({"p1"}));
    // The two entries are p1 and projects.json; a third would be a folder already renamed before
    // the refusal.
    EXPECT_EQ(std::distance(fs::directory_iterator(projectsFolder()), fs::directory_iterator()), 2);
}

// The start removes folders by this test of their names, so a match too wide would delete
// something else. The form is a dot, the project's name, a dot, two numbers joined by a hyphen,
// and .deleted; the name may itself hold dots, as in a.b.
TEST(DetachedProjectFolderName, OnlyTheNamesADeletionGives) {
    for (auto const* name : {".p1.12-0.deleted", ".a.b.1-22.deleted"}) {
        EXPECT_TRUE(isDetachedProjectFolderName(name)) << name;
    }
    // Each breaks one part of the form, such as the leading dot, the ending, one of the numbers,
    // the hyphen or the project's name.
    for (auto const* name : {"p1.1-0.deleted", ".p1.1-0.tmp", ".p1.-0.deleted", ".p1.1-.deleted", ".p1.10.deleted",
                             ".1-0.deleted", "..1-2.deleted", ".deleted", "p1"}) {
        EXPECT_FALSE(isDetachedProjectFolderName(name)) << name;
    }
}
