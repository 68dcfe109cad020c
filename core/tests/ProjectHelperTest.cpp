#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/NoProjectException.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/SQLiteDatabasePathProvider.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<ProjectHelper> makeProjectHelper() {
    return std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                           std::make_unique<DirectoryHelper>());
}

class Projects : public ::testing::Test {
protected:
    fs::path projectsFolder() const { return home.path() / ".local/ostrel-iot/projects"; }
    fs::path databasesFolder() const { return home.path() / ".local/ostrel-iot/databases"; }
    fs::path listFile() const { return projectsFolder() / "projects.json"; }
    nlohmann::json list() const { return nlohmann::json::parse(readTextFile(listFile())); }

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
    std::vector<Case> const cases = {
        {"[]", "default"},
        {"{\"a\": 1}", "default"},
        {"not json", "default"},
        {"", "default"},
        {"[\"p2\", \"p1\"]", "p2"},
        // Names that would lead out of the projects folder are passed over.
        {"[\"../etc\", \"p1\"]", "p1"},
        {"[\"..\", \".\", \"\"]", "default"},
    };
    for (auto const& c : cases) {
        writeTextFile(listFile(), c.content);
        EXPECT_EQ(projects->getCurrentProjectName(), c.current) << c.content;
    }
    writeTextFile(listFile(), "[1]");
    EXPECT_THROW(projects->getCurrentProjectName(), nlohmann::json::type_error);
}

TEST_F(Projects, SelectingPutsTheNameFirstOnceAndEmptyMeansDefault) {
    projects->setCurrentProject("a");
    EXPECT_EQ(readTextFile(listFile()), "[\n    \"a\"\n]\n");

    struct Case {
        nlohmann::json before;
        std::string selected;
        nlohmann::json after;
    };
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
    writeTextFile(listFile(), "[\"a\", 2]");
    EXPECT_THROW(projects->setCurrentProject("b"), nlohmann::json::type_error);
    EXPECT_EQ(readTextFile(listFile()), "[\"a\", 2]");
}

TEST_F(Projects, RefusesNamesThatAreNotASingleFolderName) {
    fs::create_directories(projectsFolder() / "p1/RorEdur");
    fs::create_directories(databasesFolder() / "p1");
    projects->setCurrentProject("p1");
    for (std::string const& name : std::vector<std::string>{".", "..", "../p1", "p1/RorEdur", "/tmp", std::string("p1\0x", 4)}) {
        EXPECT_THROW(projects->setCurrentProject(name), std::invalid_argument) << name;
        EXPECT_THROW(projects->deleteProject(name), std::invalid_argument) << name;
    }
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
    EXPECT_EQ(projects->getAllProjectNames(), (std::unordered_set<std::string>{"default", "p1"}));

    writeTextFile(databasesFolder() / "p1/alerts.db", "db");
    projects->setCurrentProject("p1");
    projects->deleteProject("p1");
    EXPECT_FALSE(fs::exists(projectsFolder() / "p1"));
    EXPECT_FALSE(fs::exists(databasesFolder() / "p1"));
    EXPECT_EQ(list(), nlohmann::json({"p1"})) << "the list is left alone";
    projects->deleteProject("p1");  // already gone: no error

    writeTextFile(projectsFolder() / "p4", "a file");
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
    std::vector<Case> const cases = {
        {"var config = { buildVersion: '1.4.12', name: 'x' };", "1.4.12"},
        {"buildVersion: '2.3.11-rc1'", "2.3.11"},
        {"buildVersion: \"2.3.11\"", ""},
        {"buildVersion: '2.3'", ""},
    };
    for (auto const& c : cases) {
        writeTextFile(info, c.content);
        EXPECT_EQ(projects->getCurrentProjectVersion(), c.version) << c.content;
    }
}

TEST_F(Projects, DatabasePathsLieInTheCurrentProjectsDatabaseFolder) {
    SQLiteDatabasePathProvider databases(makeProjectHelper(), std::make_unique<DirectoryHelper>());
    projects->setCurrentProject("p1");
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
    SQLiteDatabasePathProvider none(std::make_unique<NoProject>(), std::make_unique<DirectoryHelper>());
    try {
        none.getDatabasePath("alerts");
        FAIL();
    } catch (NoProjectException const& e) {
        EXPECT_STREQ(e.what(), "No project loaded");
    }
}
