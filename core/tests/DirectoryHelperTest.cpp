/*
 * Checks where DirectoryHelper places the program's folders, first by default and then with
 * overrides. The defaults hang from two roots, the folder of the running executable and the home
 * directory. The overrides go through a store shared by the whole process, which the fixture
 * resets after each test.
 */
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/DirectoryLocationStore.hpp"
#include "ostrel/core/ProgramLocationSupplier.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace OstrelIot;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

class Folders : public ::testing::Test {
protected:
    // The store outlives the fixture, so an override left in it would move the folders of the
    // tests that follow.
    void TearDown() override { DirectoryLocationStore::instance().restoreDefaults(); }

    // Declared before the helper and so constructed first: the temporary home is in place by the
    // time the helper exists.
    TempHome home;
    DirectoryHelper helper;
};

}  // namespace

TEST_F(Folders, DefaultsLieBesideTheProgramAndBelowHome) {
    // On Linux this link names the running executable, whatever the working directory is.
    auto const program = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(ProgramLocationSupplier::getProgramLocation(), program);
    // weakly_canonical removes the ".." without requiring that the folder exists.
    EXPECT_EQ(helper.getFolderLocation(OstrelIotDirectory::Library), fs::weakly_canonical(program / "../lib"));
    EXPECT_EQ(helper.getFolderLocation(OstrelIotDirectory::Share),
              fs::weakly_canonical(program / "../share/ostrel-iot"));
    auto const userData = home.path() / ".local/ostrel-iot";
    EXPECT_EQ(helper.getFolderLocation(OstrelIotDirectory::UserData), userData);
    EXPECT_EQ(helper.getFolderLocation(OstrelIotDirectory::Databases), userData / "databases");
    EXPECT_EQ(helper.getFolderLocation(OstrelIotDirectory::Projects), userData / "projects");
    EXPECT_FALSE(fs::exists(home.path() / ".local")) << "a lookup creates nothing";
    EXPECT_THROW(helper.getFolderLocation(static_cast<OstrelIotDirectory>(9)), std::out_of_range);
}

TEST_F(Folders, OverridesMoveFoldersAndAMovedUserDataFolderTakesTheOthersAlong) {
    TempDirectory work;
    // The working directory belongs to the whole process. It is put back before the expectations
    // run, and the relative "data" is both set and looked up while it points at the temporary
    // folder.
    auto const previous = fs::current_path();
    fs::current_path(work.path());

    helper.setFolderLocations({{OstrelIotDirectory::UserData, "data"}, {OstrelIotDirectory::Projects, ""}});
    auto const userData = helper.getFolderLocation(OstrelIotDirectory::UserData);
    auto const projects = helper.getFolderLocation(OstrelIotDirectory::Projects);
    auto const databases = helper.getFolderLocation(OstrelIotDirectory::Databases);

    helper.setFolderLocations({{OstrelIotDirectory::Databases, "/var/lib/db"}});
    auto const movedDatabases = helper.getFolderLocation(OstrelIotDirectory::Databases);
    fs::current_path(previous);

    // The relative override is taken from the working directory, and the folders without an
    // override of their own follow it.
    EXPECT_EQ(userData, work.path() / "data");
    EXPECT_EQ(projects, work.path() / "data/projects") << "an empty override keeps the default";
    EXPECT_EQ(databases, work.path() / "data/databases");
    EXPECT_EQ(movedDatabases, "/var/lib/db");
    EXPECT_FALSE(fs::exists(work.path() / "data"));
}
