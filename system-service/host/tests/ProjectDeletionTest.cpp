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

// The real folders, except that the removal of one folder waits until the
// test lets it go on (a large project on a slow card).
class FoldersWithOneHeld : public IDirectoryHandling {
public:
    explicit FoldersWithOneHeld(std::filesystem::path held) : held(std::move(held)) {}

    void createDir(std::filesystem::path const& path) const override { real.createDir(path); }
    void deleteDir(std::filesystem::path const& path, bool recursive) const override {
        if (path == held) {
            std::unique_lock lock(mutex);
            removing = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
        real.deleteDir(path, recursive);
    }
    std::vector<std::filesystem::path> getDirs(std::filesystem::path const& path) const override {
        return real.getDirs(path);
    }
    bool existDir(std::filesystem::path const& path) const override { return real.existDir(path); }
    bool waitUntilRemoving() const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return removing; });
    }
    void release() const {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    DirectoryHandling real;
    std::filesystem::path const held;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool removing = false;
    mutable bool released = false;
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
    IProjectUpdatedHandler::Done recordDone() {
        return [this](ProjectStepOutcome const& outcome) {
            std::lock_guard lock(heardMutex);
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

    EXPECT_EQ(heard(1), std::vector<std::string>{"Couldn't delete project \"P\": Device or resource busy"});
    EXPECT_TRUE(tagCache->started());
    EXPECT_TRUE(scripter->started());
    EXPECT_TRUE(log.contains("system: Stopped service tag-cache")) << log.dump();
    // They started again on no project before its folders were removed.
    EXPECT_TRUE(log.contains("system: Couldn't delete project P. Error: Device or resource busy")) << log.dump();
    EXPECT_EQ(currentProject(), "default");
    EXPECT_FALSE(std::filesystem::exists(folders.project())) << "what could be removed is gone";
}

TEST_F(ProjectDeletionTest, ARunningProjectThatCannotBeLeftIsNotDeletedAndItsServicesStartAgain) {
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
    auto handler = handlerWithStuckFolder(folders.projects() / "Old");

    handler.onDeleteProject("Old", recordDone());
    EXPECT_EQ(heard(1), std::vector<std::string>{"Couldn't delete project \"Old\": Device or resource busy"});
    EXPECT_TRUE(log.contains("system: Couldn't delete project Old. Error: Device or resource busy")) << log.dump();
    EXPECT_FALSE(log.contains("system: Stopped service")) << log.dump();
    EXPECT_TRUE(tagCache->started());
}

// The "system" loop also serves the system-state server: a removal that
// takes long (a large project on a slow card) must not hold its requests.
// The project steps asked for after it still wait for it, in order.
TEST_F(ProjectDeletionTest, AFolderRemovalHoldsNoOtherWorkOfTheSystemLoopButTheProjectStepsAfterIt) {
    std::filesystem::create_directories(folders.projects() / "Old" / "RorEdur");
    auto folders = std::make_unique<FoldersWithOneHeld>(this->folders.projects() / "Old");
    auto const& held = *folders;
    auto handler = handlerWith(std::move(folders));
    struct ReleaseAtTheEnd {
        FoldersWithOneHeld const& held;
        ~ReleaseAtTheEnd() { held.release(); }
    } releaseAtTheEnd{held};

    handler.onDeleteProject("Old", recordDone());
    ASSERT_TRUE(held.waitUntilRemoving());
    // The name left the list before its folders began to go.
    EXPECT_EQ(OstrelIot::Testing::readTextFile(this->folders.projects() / "projects.json").find("Old"),
              std::string::npos);
    handler.onNewProject("Old", recordDone());

    auto const served = std::make_shared<std::promise<void>>();
    systemLoop->callInContext([served] { served->set_value(); });
    ASSERT_EQ(served->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the system loop waits for the removal";
    drainSystemLoop();
    EXPECT_EQ(heard(0), std::vector<std::string>{}) << "told done before the folder was removed";
    EXPECT_EQ(currentProject(), "P") << "the switch ran beside the deletion";

    held.release();
    EXPECT_EQ(heard(2), (std::vector<std::string>{"done", "done"}));
    EXPECT_EQ(currentProject(), "Old");
    EXPECT_FALSE(std::filesystem::exists(this->folders.projects() / "Old" / "RorEdur"));
}
