#include "ostrel/host/broker/BrokerProjectUpdatedHandler.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/SafeName.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <functional>

namespace OstrelIot::SystemService {

namespace {

// Project names come from web requests and uploads and end up in folder
// paths: a name the project store refuses must not get as far as a restart.
std::optional<std::string> refusedName(std::string const& projectName) {
    if (isProjectName(projectName)) return std::nullopt;
    auto reason = fmt::format("Refused project name {}", quotedForLog(projectName));
    spdlog::warn("system: {}", reason);
    return reason;
}

ProjectStepOutcome refused(std::string reason) { return {std::move(reason), {}}; }

ProjectStepOutcome made(std::vector<ServiceNotStarted> notStarted) { return {std::nullopt, std::move(notStarted)}; }

// What the empty name selects.
std::string const DEFAULT_PROJECT_NAME = "default";

ProjectStepOutcome notInstalled(std::string const& projectName) {
    return {fmt::format("Project {} is not installed", quotedForLog(projectName)), {},
            ProjectStepOutcome::Refused::NotFound};
}

ProjectStepOutcome const HOST_STOPPING = refused("The system is stopping");

ProjectStepOutcome deletionFailure(std::string const& projectName, std::exception const& error) {
    return refused(fmt::format("Couldn't delete project {}: {}", quotedForLog(projectName), cutForLog(error.what())));
}

// The caller is answered after the services' start also when the start
// raises: a web client must not be left without an answer.
template <class Start>
void answerAfter(IProjectUpdatedHandler::Done const& done, Start&& start) {
    std::vector<ServiceNotStarted> notStarted;
    try {
        notStarted = std::forward<Start>(start)();
    } catch (std::exception const& error) {
        done(made({{"services", error.what()}}));
        throw;
    }
    done(made(std::move(notStarted)));
}

}  // namespace

BrokerProjectUpdatedHandler::BrokerProjectUpdatedHandler(std::unique_ptr<IProjectHelper> projectHelper,
                                                         std::shared_ptr<IServiceStore> serviceStore,
                                                         std::shared_ptr<ServiceAsioHandler> systemLoop)
    : projectHelper(std::move(projectHelper)),
      serviceStore(std::move(serviceStore)),
      systemLoop(std::move(systemLoop)),
      folderRemoval(std::make_shared<ServiceAsioHandler>(ServiceName{"project-removal"})) {}

// A removal under way is left where it is: the start removes the rest.
BrokerProjectUpdatedHandler::~BrokerProjectUpdatedHandler() {
    removalStopping->store(true);
    folderRemoval->stop();
}

// Both steps run on the "system" loop, one after the other in the order
// they were asked for, and each judges the project as the steps before it
// left it: a switch asked for while a deletion of its project waits finds
// the project gone and changes nothing. The project list is small and
// written in one synced step, which holds the loop a few ms; the restart
// that follows holds it far longer anyway. The caller hears of the switch
// after the restart, with the services that did not start on the new
// project: a switch whose services cannot open their databases is not told
// as done.
void BrokerProjectUpdatedHandler::onNewProject(std::string const& projectName, Done done) {
    // The empty name unloads the current project (selects "default").
    if (!projectName.empty()) {
        if (auto refusal = refusedName(projectName)) return done(refused(*refusal));
    }
    systemLoop->callInContext(
        [projects = projectHelper, weakStore = serviceStore, projectName, done = std::move(done)]() mutable {
            auto const store = weakStore.lock();
            if (!store) return done(HOST_STOPPING);
            if (!projectName.empty() && !projects->getAllProjectNames().contains(projectName)) {
                spdlog::warn("system: Couldn't switch to project {}: it is not installed", quotedForLog(projectName));
                return done(notInstalled(projectName));
            }
            // Nothing is stopped yet: a project that cannot be selected leaves
            // the services running with the current one.
            try {
                projects->setCurrentProject(projectName);
            } catch (std::exception const& error) {
                spdlog::error("system: Couldn't switch to project \"{}\"; the services keep running. Error: {}",
                              projectName, error.what());
                return done(refused(fmt::format("Couldn't switch to project {}: {}", quotedForLog(projectName),
                                                cutForLog(error.what()))));
            }
            // The empty name selects the default project.
            spdlog::info("system: Will restart services on project {}",
                         quotedForLog(projectName.empty() ? DEFAULT_PROJECT_NAME : projectName));
            answerAfter(done, [&store] { return store->restart(); });
        });
}

// The deletion is answered once the project's folders are out of the list's
// reach and the list no longer names it, all synced; the folders are then
// removed on a worker of their own, since a large project takes seconds.
void BrokerProjectUpdatedHandler::onDeleteProject(std::string const& projectName, Done done) {
    if (auto refusal = refusedName(projectName)) return done(refused(*refusal));
    systemLoop->callInContext([projects = projectHelper, weakStore = serviceStore,
                               weakRemoval = std::weak_ptr(folderRemoval), stopping = removalStopping, projectName,
                               done = std::move(done)]() mutable {
        auto const store = weakStore.lock();
        auto const removal = weakRemoval.lock();
        if (!store || !removal) return done(HOST_STOPPING);
        if (!projects->getAllProjectNames().contains(projectName)) {
            spdlog::warn("system: Couldn't delete project {}: it is not installed", quotedForLog(projectName));
            return done(notInstalled(projectName));
        }
        std::vector<std::filesystem::path> detached;
        auto removeLater = [&] {
            removal->callInContext([detached, stopping] {
                for (auto const& folder : detached) {
                    try {
                        if (removeDetachedFolder(folder, *stopping)) syncFolder(folder.parent_path());
                    } catch (std::exception const& error) {
                        spdlog::error("system: Couldn't remove {} of a deleted project; the next start tries again. "
                                      "Error: {}",
                                      folder.string(), error.what());
                    }
                }
            });
        };
        if (projects->getCurrentProjectName() != projectName) {
            spdlog::info("system: Will delete project {}", projectName);
            try {
                detached = projects->detachProject(projectName);
            } catch (std::exception const& error) {
                spdlog::error("system: Couldn't delete project {}. Error: {}", projectName, error.what());
                return done(deletionFailure(projectName, error));
            }
            done(made({}));
            return removeLater();
        }
        // The running project is left for the project the empty name selects
        // while it is deleted: when that is the same project, the services
        // would start again on folders being removed, and write values and
        // alerts into databases that are gone at the next start.
        if (projectName == DEFAULT_PROJECT_NAME) {
            auto reason = fmt::format(
                "Project {} is running and no other project would run while it is deleted; switch to another "
                "project first",
                quotedForLog(projectName));
            spdlog::warn("system: {}", reason);
            return done({std::move(reason), {}, ProjectStepOutcome::Refused::Conflict});
        }
        // Its services hold its files and databases open: they stop, and start
        // again on the other project whatever fails in between, so that a plant
        // is not left without them. The drivers stay stopped until the next
        // project switch.
        spdlog::info("system: Will delete running project {}", projectName);
        try {
            store->stop();
            projects->setCurrentProject("");
            // The store's own check: the services never start on a project
            // being deleted.
            if (projects->getCurrentProjectName() == projectName) {
                throw std::runtime_error("no other project could be selected");
            }
            detached = projects->detachProject(projectName);
        } catch (std::exception const& error) {
            spdlog::error("system: Couldn't delete running project {}; the services start again. Error: {}",
                          projectName, error.what());
            // Nothing was deleted: the project stays the current one when it
            // can.
            try {
                if (projects->getCurrentProjectName() != projectName) projects->setCurrentProject(projectName);
            } catch (std::exception const& again) {
                spdlog::error("system: Couldn't select project {} again. Error: {}", projectName, again.what());
            }
            store->start();
            return done(deletionFailure(projectName, error));
        }
        removeLater();
        answerAfter(done, [&store] { return store->start(); });
    });
}

}  // namespace OstrelIot::SystemService
