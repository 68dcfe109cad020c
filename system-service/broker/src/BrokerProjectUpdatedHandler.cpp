#include "ostrel/host/broker/BrokerProjectUpdatedHandler.hpp"

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/SafeName.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <deque>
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

std::string const HOST_STOPPING = "The system is stopping";

std::string deletionFailure(std::string const& projectName, std::exception const& error) {
    return fmt::format("Couldn't delete project {}: {}", quotedForLog(projectName), cutForLog(error.what()));
}

}  // namespace

// A step that waits for the disk off the loop holds back the steps asked
// for after it, not the loop: a switch asked for after a deletion still
// finds the deletion done, as when every step ran on the loop, and a
// deletion never runs beside a switch that could make its project current.
struct BrokerProjectUpdatedHandler::ProjectSteps {
    bool busy = false;
    std::deque<std::function<void()>> waiting;

    void run(std::function<void()> step) {
        if (busy) {
            waiting.push_back(std::move(step));
            return;
        }
        step();
    }
    void finished() {
        busy = false;
        while (!busy && !waiting.empty()) {
            auto next = std::move(waiting.front());
            waiting.pop_front();
            next();
        }
    }
};

BrokerProjectUpdatedHandler::BrokerProjectUpdatedHandler(std::unique_ptr<IProjectHelper> projectHelper,
                                                         std::shared_ptr<IServiceStore> serviceStore,
                                                         std::shared_ptr<ServiceAsioHandler> systemLoop)
    : projectHelper(std::move(projectHelper)),
      serviceStore(std::move(serviceStore)),
      systemLoop(std::move(systemLoop)),
      steps(std::make_shared<ProjectSteps>()),
      folderRemoval(std::make_shared<ServiceAsioHandler>(ServiceName{"project-removal"})) {}

// The project list is small and written in one synced step, which holds the
// "system" loop a few ms; the restart that follows holds it far longer
// anyway. The caller hears of the switch between the two. The restart stays
// in the same step: a project step queued meanwhile (a deletion) must find
// the services running on the project the list names. A web answer given
// here is written once the loop is free again, after the restart.
void BrokerProjectUpdatedHandler::onNewProject(std::string const& projectName, Done done) {
    // The empty name unloads the current project (selects "default").
    if (!projectName.empty()) {
        if (auto refused = refusedName(projectName)) return done(refused);
    }
    systemLoop->callInContext([projects = projectHelper, weakStore = serviceStore, steps = steps, projectName,
                               done = std::move(done)]() mutable {
        steps->run([projects, weakStore, projectName, done = std::move(done)] {
            auto const store = weakStore.lock();
            if (!store) return done(HOST_STOPPING);
            // Nothing is stopped yet: a project that cannot be selected leaves the
            // services running with the current one.
            try {
                projects->setCurrentProject(projectName);
            } catch (std::exception const& error) {
                spdlog::error("system: Couldn't switch to project \"{}\"; the services keep running. Error: {}",
                              projectName, error.what());
                return done(fmt::format("Couldn't switch to project {}: {}", quotedForLog(projectName),
                                        cutForLog(error.what())));
            }
            done(std::nullopt);
            spdlog::info("system: Will restart services");
            store->restart();
        });
    });
}

void BrokerProjectUpdatedHandler::onDeleteProject(std::string const& projectName, Done done) {
    if (auto refused = refusedName(projectName)) return done(refused);
    systemLoop->callInContext([projects = projectHelper, weakStore = serviceStore, steps = steps,
                               weakLoop = std::weak_ptr(systemLoop), weakRemoval = std::weak_ptr(folderRemoval),
                               projectName, done = std::move(done)]() mutable {
        steps->run([=, done = std::move(done)] {
            auto const store = weakStore.lock();
            auto const removal = weakRemoval.lock();
            if (!store || !removal) return done(HOST_STOPPING);
            if (projects->getCurrentProjectName() != projectName) {
                spdlog::info("system: Will delete project {}", projectName);
            } else {
                // The running project: its services hold its files and databases
                // open. They start again on no project before its folders go,
                // whatever fails in between: a plant must not be left without
                // them because a folder would not go. The drivers stay stopped
                // until the next project switch.
                spdlog::info("system: Will delete running project {}", projectName);
                try {
                    store->stop();
                    // Only once another project is selected: the services must
                    // never start again on a project that is half deleted.
                    projects->setCurrentProject("");
                } catch (std::exception const& error) {
                    spdlog::error("system: Couldn't delete running project {}; the services start again. Error: {}",
                                  projectName, error.what());
                    store->start();
                    return done(deletionFailure(projectName, error));
                }
                store->start();
            }
            steps->busy = true;
            removal->callInContext([projects, steps, weakLoop, projectName, done] {
                std::optional<std::string> failed;
                try {
                    projects->deleteProject(projectName);
                } catch (std::exception const& error) {
                    spdlog::error("system: Couldn't delete project {}. Error: {}", projectName, error.what());
                    failed = deletionFailure(projectName, error);
                }
                if (auto const loop = weakLoop.lock()) {
                    loop->callInContext([steps, done, failed] {
                        done(failed);
                        steps->finished();
                    });
                }
            });
        });
    });
}

}  // namespace OstrelIot::SystemService
