// Deleting and switching projects through the broker on the real service
// store, project store and folders, with folder operations that fail.
#include "ostrel/host/broker/BrokerProjectUpdatedHandler.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/host/ServiceStore.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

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
        return BrokerProjectUpdatedHandler(std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(),
                                                                           std::make_unique<FoldersWithOneStuck>(stuck),
                                                                           std::make_unique<DirectoryHelper>()),
                                           store, systemLoop);
    }
    // What the handler told its caller: "done" or the reason it refused.
    std::vector<std::string> heard;
    IProjectUpdatedHandler::Done recordDone() {
        return [this](std::optional<std::string> const& failure) { heard.push_back(failure.value_or("done")); };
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

TEST_F(ProjectDeletionTest, TheServicesStartAgainWhenTheRunningProjectsDatabaseFolderCannotBeRemoved) {
    std::filesystem::create_directories(databases() / "P");
    auto handler = handlerWithStuckFolder(databases() / "P");

    handler.onDeleteProject("P", recordDone());
    drainSystemLoop();

    EXPECT_EQ(heard, std::vector<std::string>{"Couldn't delete project \"P\": Device or resource busy"});
    EXPECT_TRUE(tagCache->started());
    EXPECT_TRUE(scripter->started());
    EXPECT_TRUE(log.contains("system: Stopped service tag-cache")) << log.dump();
    EXPECT_TRUE(
        log.contains("system: Couldn't delete running project P; the services start again. Error: "
                     "Device or resource busy"))
        << log.dump();
    EXPECT_EQ(currentProject(), "default");
    EXPECT_FALSE(std::filesystem::exists(folders.project())) << "what could be removed is gone";
}

TEST_F(ProjectDeletionTest, ARunningProjectThatCannotBeLeftIsNotDeletedAndItsServicesStartAgain) {
    // "projects.json" cannot be written while its folder cannot be made.
    auto handler = handlerWithStuckFolder(folders.projects());

    handler.onDeleteProject("P", recordDone());
    drainSystemLoop();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].rfind("Couldn't delete project \"P\": ", 0), 0u) << heard[0];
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
    drainSystemLoop();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].rfind("Couldn't switch to project \"Other\": ", 0), 0u) << heard[1];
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
    auto handler = handlerWithStuckFolder(folders.projects() / "Old");

    handler.onDeleteProject("Old", recordDone());
    drainSystemLoop();
    EXPECT_EQ(heard, std::vector<std::string>{"Couldn't delete project \"Old\": Device or resource busy"});
    EXPECT_TRUE(log.contains("system: Couldn't delete project Old. Error: Device or resource busy")) << log.dump();
    EXPECT_FALSE(log.contains("system: Stopped service")) << log.dump();
    EXPECT_TRUE(tagCache->started());
}
