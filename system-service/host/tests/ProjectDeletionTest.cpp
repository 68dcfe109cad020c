// Deleting and switching projects through the broker on the real service
// store, project store and folders, with folder operations that fail.
#include "ostrel/host/broker/BrokerProjectUpdatedHandler.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/host/ServiceStore.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using OstrelIot::Testing::LogCapture;

namespace {

// The real folders, except that one folder can neither be created nor removed
// (a busy mount, a file system that turned read-only): root, which runs the
// tests, could otherwise remove anything.
class FoldersWithOneStuck : public IDirectoryHandling {
public:
    explicit FoldersWithOneStuck(std::filesystem::path stuck) : stuck(std::move(stuck)) {}

    void createDir(std::filesystem::path const& path) const override {
        if (path == stuck) throw std::runtime_error("Read-only file system");
        real.createDir(path);
    }
    void deleteDir(std::filesystem::path const& path, bool recursive) const override {
        if (path == stuck) throw std::runtime_error("Device or resource busy");
        real.deleteDir(path, recursive);
    }
    std::vector<std::filesystem::path> getDirs(std::filesystem::path const& path) const override {
        return real.getDirs(path);
    }
    bool existDir(std::filesystem::path const& path) const override { return real.existDir(path); }

private:
    DirectoryHandling real;
    std::filesystem::path const stuck;
};

class ProjectDeletionTest : public ::testing::Test {
protected:
    HostFolders folders;
    LogCapture log;
    std::shared_ptr<TestService> tagCache = std::make_shared<TestService>("tag-cache");
    std::shared_ptr<TestService> scripter = std::make_shared<TestService>("scripter");
    std::shared_ptr<ServiceStore> store = std::make_shared<ServiceStore>(
        newServiceConfigurator(), newConfigurationLoader(),
        std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{tagCache, scripter}));
    std::shared_ptr<ServiceAsioHandler> systemLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"system"});

    void SetUp() override {
        store->load({});
        store->start();
        ASSERT_TRUE(tagCache->started());
    }
    void TearDown() override {
        systemLoop->stop();
        store->stop();
    }

    std::filesystem::path databases() const {
        return DirectoryHelper().getFolderLocation(OstrelIotDirectory::Databases);
    }
    BrokerProjectUpdatedHandler handlerWithStuckFolder(std::filesystem::path const& stuck) {
        return handlerWith(std::make_unique<FoldersWithOneStuck>(stuck));
    }
    BrokerProjectUpdatedHandler handlerWith(std::unique_ptr<IDirectoryHandling> folders) {
        return BrokerProjectUpdatedHandler(
            std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::move(folders),
                                            std::make_unique<DirectoryHelper>()),
            store, systemLoop);
    }
    // What the handler told its caller: "done" or the reason it refused.
    // Told on the "system" loop, read by the test.
    std::mutex heardMutex;
    std::vector<std::string> heardSoFar;
    std::vector<ProjectStepOutcome::Refused> kindsSoFar;
    IProjectUpdatedHandler::Done recordDone() {
        return [this](ProjectStepOutcome const& outcome) {
            std::lock_guard lock(heardMutex);
            kindsSoFar.push_back(outcome.refused);
            heardSoFar.push_back(outcome.refusal ? *outcome.refusal
                                 : outcome.notStarted.empty()
                                     ? "done"
                                     : "done without " + servicesNotStartedText(outcome.notStarted));
        };
    }
    // Once the handler has told that many answers (a removal ends off the loop).
    std::vector<std::string> heard(std::size_t count) {
        OstrelIot::Testing::eventually(
            [&] {
                std::lock_guard lock(heardMutex);
                return heardSoFar.size() >= count;
            },
            std::chrono::seconds(60));
        std::lock_guard lock(heardMutex);
        return heardSoFar;
    }
    std::vector<ProjectStepOutcome::Refused> heardKinds() {
        std::lock_guard lock(heardMutex);
        return kindsSoFar;
    }
    void drainSystemLoop() {
        systemLoop->callInContextReturn<bool>([] { return true; });
    }
    std::string currentProject() const {
        return ProjectHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                             std::make_unique<DirectoryHelper>())
            .getCurrentProjectName();
    }
};

}  // namespace

// A file where the running project's database folder should be: the
// deletion cannot be whole, so nothing of it is made, and the services start
// again on the project as it was.
TEST_F(ProjectDeletionTest, ARunningProjectThatCannotBeDeletedWholeStaysAndItsServicesStartAgain) {
    OstrelIot::Testing::writeTextFile(databases() / "P", "a file");
    auto handler = handlerWith(std::make_unique<DirectoryHandling>());

    handler.onDeleteProject("P", recordDone());

    EXPECT_EQ(heard(1), std::vector<std::string>{"Couldn't delete project \"P\": path is not a directory"});
    EXPECT_TRUE(tagCache->started());
    EXPECT_TRUE(scripter->started());
    EXPECT_TRUE(log.contains("system: Stopped service tag-cache")) << log.dump();
    EXPECT_TRUE(log.contains("system: Couldn't delete running project P; the services start again. Error: path is "
                             "not a directory"))
        << log.dump();
    EXPECT_EQ(currentProject(), "P");
    EXPECT_TRUE(std::filesystem::is_directory(folders.project())) << "nothing of it went";
}

TEST_F(ProjectDeletionTest, ARunningProjectThatCannotBeLeftIsNotDeletedAndItsServicesStartAgain) {
    std::filesystem::create_directories(folders.projects() / "Other" / "RorEdur");
    // "projects.json" cannot be written while its folder cannot be made.
    auto handler = handlerWithStuckFolder(folders.projects());

    handler.onDeleteProject("P", recordDone());
    ASSERT_EQ(heard(1).size(), 1u);
    EXPECT_EQ(heard(1)[0].rfind("Couldn't delete project \"P\": ", 0), 0u) << heard(1)[0];
    EXPECT_TRUE(tagCache->started());
    EXPECT_TRUE(
        log.contains("system: Couldn't delete running project P; the services start again. Error: "
                     "Read-only file system"))
        << log.dump();
    EXPECT_EQ(currentProject(), "P");
    EXPECT_TRUE(std::filesystem::exists(folders.project())) << "never deleted while it is still the current one";

    // A switch that cannot be recorded stops nothing.
    log.clear();
    handler.onNewProject("Other", recordDone());
    ASSERT_EQ(heard(2).size(), 2u);
    EXPECT_EQ(heard(2)[1].rfind("Couldn't switch to project \"Other\": ", 0), 0u) << heard(2)[1];
    EXPECT_TRUE(tagCache->started());
    EXPECT_FALSE(log.contains("system: Stopped service")) << log.dump();
    EXPECT_TRUE(
        log.contains("system: Couldn't switch to project \"Other\"; the services keep running. Error: "
                     "Read-only file system"))
        << log.dump();
    EXPECT_EQ(currentProject(), "P");
}

TEST_F(ProjectDeletionTest, AProjectThatIsNotRunningAndCannotBeDeletedIsReportedAndNothingStops) {
    std::filesystem::create_directories(folders.projects() / "Old" / "RorEdur");
    OstrelIot::Testing::writeTextFile(databases() / "Old", "a file");
    auto handler = handlerWith(std::make_unique<DirectoryHandling>());

    handler.onDeleteProject("Old", recordDone());
    EXPECT_EQ(heard(1), std::vector<std::string>{"Couldn't delete project \"Old\": path is not a directory"});
    EXPECT_TRUE(log.contains("system: Couldn't delete project Old. Error: path is not a directory")) << log.dump();
    EXPECT_FALSE(log.contains("system: Stopped service")) << log.dump();
    EXPECT_TRUE(tagCache->started());
    EXPECT_TRUE(std::filesystem::is_directory(folders.projects() / "Old" / "RorEdur"));
}

// Steps are judged in the order they take effect: a switch asked for while
// a deletion of its project waits its turn finds the project gone, answers
// so (404) and changes nothing; a second deletion finds nothing to delete.
// The deletion is answered once the folders are out of reach, and they are
// removed after.
TEST_F(ProjectDeletionTest, ASwitchOrADeletionAfterADeletionFindsTheProjectGoneAndChangesNothing) {
    std::filesystem::create_directories(folders.projects() / "Old" / "RorEdur");
    OstrelIot::Testing::writeTextFile(databases() / "Old" / "alerts.db", "db");
    auto handler = handlerWith(std::make_unique<DirectoryHandling>());

    handler.onDeleteProject("Old", recordDone());
    handler.onNewProject("Old", recordDone());
    handler.onDeleteProject("Old", recordDone());

    EXPECT_EQ(heard(3), (std::vector<std::string>{"done", "Project \"Old\" is not installed",
                                                  "Project \"Old\" is not installed"}));
    EXPECT_EQ(heardKinds(), (std::vector<ProjectStepOutcome::Refused>{ProjectStepOutcome::Refused::Failed,
                                                                      ProjectStepOutcome::Refused::NotFound,
                                                                      ProjectStepOutcome::Refused::NotFound}));
    EXPECT_EQ(currentProject(), "P");
    EXPECT_FALSE(log.contains("system: Stopped service")) << log.dump();
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            for (auto const& folder : {folders.projects(), databases()}) {
                for (auto const& entry : std::filesystem::directory_iterator(folder)) {
                    if (isDetachedProjectFolderName(entry.path().filename().string())) return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(std::filesystem::exists(folders.projects() / "Old"));
    EXPECT_FALSE(std::filesystem::exists(databases() / "Old"));
}

// The running project is left for the one the empty name selects while it
// is deleted: "default" would select itself again, its services would start
// on folders being removed. Refused (409) before anything stops.
TEST_F(ProjectDeletionTest, TheRunningDefaultProjectIsNotDeletedUnderItsServices) {
    std::filesystem::create_directories(folders.projects() / "default" / "RorEdur");
    ProjectHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                  std::make_unique<DirectoryHelper>())
        .setCurrentProject("");
    auto handler = handlerWith(std::make_unique<DirectoryHandling>());

    handler.onDeleteProject("default", recordDone());

    EXPECT_EQ(heard(1), std::vector<std::string>{"Project \"default\" is running and no other project would run "
                                                 "while it is deleted; switch to another project first"});
    EXPECT_EQ(heardKinds(), std::vector<ProjectStepOutcome::Refused>{ProjectStepOutcome::Refused::Conflict});
    EXPECT_FALSE(log.contains("system: Stopped service")) << log.dump();
    EXPECT_TRUE(tagCache->started());
    EXPECT_EQ(currentProject(), "default");
    EXPECT_TRUE(std::filesystem::is_directory(folders.projects() / "default" / "RorEdur"));
}
