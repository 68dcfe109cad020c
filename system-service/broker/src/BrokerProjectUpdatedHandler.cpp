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

ProjectStepOutcome refused(std::string reason) { return {std::move(reason), {}}; }

ProjectStepOutcome made(std::vector<ServiceNotStarted> notStarted) { return {std::nullopt, std::move(notStarted)}; }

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
// anyway. The caller hears of the switch after the restart, with the
// services that did not start on the new project: a switch whose services
// cannot open their databases is not told as done. The restart stays in
// the same step: a project step queued meanwhile (a deletion) must find the
// services running on the project the list names. A web answer is written
// once the loop is free again anyway, after the restart.
void BrokerProjectUpdatedHandler::onNewProject(std::string const& projectName, Done done) {
    // The empty name unloads the current project (selects "default").
    if (!projectName.empty()) {
        if (auto refusal = refusedName(projectName)) return done(refused(*refusal));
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
                return done(refused(fmt::format("Couldn't switch to project {}: {}", quotedForLog(projectName),
                                                cutForLog(error.what()))));
            }
            spdlog::info("system: Will restart services");
            answerAfter(done, [&store] { return store->restart(); });
        });
    });
}

void BrokerProjectUpdatedHandler::onDeleteProject(std::string const& projectName, Done done) {
    if (auto refusal = refusedName(projectName)) return done(refused(*refusal));
    systemLoop->callInContext([projects = projectHelper, weakStore = serviceStore, steps = steps,
                               weakLoop = std::weak_ptr(systemLoop), weakRemoval = std::weak_ptr(folderRemoval),
                               projectName, done = std::move(done)]() mutable {
        steps->run([=, done = std::move(done)] {
            auto const store = weakStore.lock();
            auto const removal = weakRemoval.lock();
            if (!store || !removal) return done(HOST_STOPPING);
            std::vector<ServiceNotStarted> notStarted;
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
                notStarted = store->start();
            }
            steps->busy = true;
            removal->callInContext([projects, steps, weakLoop, projectName, done, notStarted] {
                auto outcome = made(notStarted);
                try {
                    projects->deleteProject(projectName);
                } catch (std::exception const& error) {
                    spdlog::error("system: Couldn't delete project {}. Error: {}", projectName, error.what());
                    outcome = deletionFailure(projectName, error);
                }
                if (auto const loop = weakLoop.lock()) {
                    loop->callInContext([steps, done, outcome] {
                        done(outcome);
                        steps->finished();
                    });
                }
            });
        });
    });
}

}  // namespace OstrelIot::SystemService
