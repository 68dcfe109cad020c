#include "ostrel/host/broker/BrokerProjectUpdatedHandler.hpp"

#include "ostrel/core/SafeName.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::SystemService {

namespace {

// Project names come from web requests and uploads and end up in folder
// paths: a name the project store refuses must not get as far as a restart.
bool acceptedName(std::string const& projectName) {
    if (isProjectName(projectName)) {
        return true;
    }
    spdlog::warn("system: Refused project name \"{}\"", projectName);
    return false;
}

}  // namespace

BrokerProjectUpdatedHandler::BrokerProjectUpdatedHandler(std::unique_ptr<IProjectHelper> projectHelper,
                                                         std::shared_ptr<IServiceStore> serviceStore,
                                                         std::shared_ptr<ServiceAsioHandler> systemLoop)
    : projectHelper(std::move(projectHelper)),
      serviceStore(std::move(serviceStore)),
      systemLoop(std::move(systemLoop)) {}

void BrokerProjectUpdatedHandler::onNewProject(std::string const& projectName) {
    // The empty name unloads the current project (selects "default").
    if (!projectName.empty() && !acceptedName(projectName)) {
        return;
    }
    systemLoop->callInContext([projects = projectHelper, weakStore = serviceStore, projectName] {
        auto const store = weakStore.lock();
        if (!store) return;
        // Nothing is stopped yet: a project that cannot be selected leaves the
        // services running with the current one.
        try {
            projects->setCurrentProject(projectName);
        } catch (std::exception const& error) {
            spdlog::error("system: Couldn't switch to project \"{}\"; the services keep running. Error: {}",
                          projectName, error.what());
            return;
        }
        spdlog::info("system: Will restart services");
        store->restart();
    });
}

void BrokerProjectUpdatedHandler::onDeleteProject(std::string const& projectName) {
    if (!acceptedName(projectName)) {
        return;
    }
    systemLoop->callInContext([projects = projectHelper, weakStore = serviceStore, projectName] {
        auto const store = weakStore.lock();
        if (!store) return;
        if (projects->getCurrentProjectName() != projectName) {
            spdlog::info("system: Will delete project {}", projectName);
            try {
                projects->deleteProject(projectName);
            } catch (std::exception const& error) {
                spdlog::error("system: Couldn't delete project {}. Error: {}", projectName, error.what());
            }
            return;
        }
        // The running project: its services hold its files and databases
        // open. The drivers stay stopped until the next project switch, but
        // the other services start again whatever fails in between: a plant
        // must not be left without them because a folder would not go.
        spdlog::info("system: Will delete running project {}", projectName);
        try {
            store->stop();
            // Only once another project is selected: the services must never
            // start again on a project that is half deleted.
            projects->setCurrentProject("");
            projects->deleteProject(projectName);
        } catch (std::exception const& error) {
            spdlog::error("system: Couldn't delete running project {}; the services start again. Error: {}",
                          projectName, error.what());
        }
        store->start();
    });
}

}  // namespace OstrelIot::SystemService
