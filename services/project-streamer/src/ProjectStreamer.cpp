#include "ProjectStreamer.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/web/ServerPair.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string_view>

namespace OstrelIot::ProjectStreamer {

namespace {

// The host's throttle of the system password, which its own servers count
// on too; a streamer without a host (a test of its own) keeps its own.
std::shared_ptr<LoginThrottle> systemPasswordThrottle(std::shared_ptr<IBroker> const& broker) {
    if (broker) {
        if (auto const host = broker->getSystemStateWebserverService()) {
            if (auto throttle = host->getSystemPasswordThrottle()) return throttle;
        }
    }
    return std::make_shared<LoginThrottle>();
}

// A server whose port another program holds is left out with the line every
// server of the process writes then; the others run.
template <class Make>
auto startedOrLeftOut(std::string_view kind, std::uint16_t port, Make make) -> decltype(make()) {
    try {
        return make();
    } catch (std::exception const& error) {
        Web::logCouldNotStart("project-streamer", kind, port, error.what());
        return nullptr;
    }
}

}  // namespace

ProjectStreamer::ProjectStreamer(std::shared_ptr<ServiceAsioHandler> loop, std::shared_ptr<IBroker> broker,
                                 std::unique_ptr<ScanServer> scanServer, std::unique_ptr<StreamServer> streamServer,
                                 std::unique_ptr<StatusServer> statusServer, ConfigurationMap configuration)
    : loop(std::move(loop)),
      broker(std::move(broker)),
      scanServer(std::move(scanServer)),
      streamServer(std::move(streamServer)),
      statusServer(std::move(statusServer)),
      configuration(std::move(configuration)) {
    if (this->streamServer) {
        this->streamServer->setOnNewProject([this](std::string const& name) { onNewProject(name); });
        this->streamServer->setOnUploadFailed([this] { onUploadFailed(); });
    }
}

ProjectStreamer::~ProjectStreamer() { *alive = false; }

void ProjectStreamer::setState(ProjectState state) {
    if (statusServer) statusServer->setCurrentState(state);
}

std::unique_ptr<ProjectStreamer> ProjectStreamer::create(std::shared_ptr<ServiceAsioHandler> loop,
                                                         std::shared_ptr<IBroker> broker,
                                                         StreamerEndpoints const& endpoints,
                                                         ConfigurationMap configuration) {
    auto scanServer = startedOrLeftOut("scan", endpoints.scan.value, [&] {
        return std::make_unique<ScanServer>(loop, endpoints.scan, endpoints.address);
    });
    auto streamServer = startedOrLeftOut("stream", endpoints.stream.value, [&] {
        return std::make_unique<StreamServer>(loop, endpoints.stream, std::make_shared<FileHandling>(),
                                              std::make_shared<DirectoryHandling>(),
                                              std::make_unique<DirectoryHelper>(), endpoints.address,
                                              endpoints.uploadIdleTimeout);
    });
    auto statusServer = startedOrLeftOut("status", endpoints.status.value, [&] {
        return std::make_unique<StatusServer>(loop, std::make_unique<DirectoryHelper>(),
                                              std::make_unique<FileHandling>(), endpoints.status,
                                              systemPasswordThrottle(broker), endpoints.address,
                                              clientBudgetsOf(broker.get()));
    });
    if (!scanServer && !streamServer && !statusServer) throw std::runtime_error("none of its servers could start");
    return std::make_unique<ProjectStreamer>(std::move(loop), std::move(broker), std::move(scanServer),
                                             std::move(streamServer), std::move(statusServer),
                                             std::move(configuration));
}

void ProjectStreamer::systemRestartStatusChanged(SystemRestartStatus status) {
    switch (status) {
        case SystemRestartStatus::RestartBegun: setState(ProjectState::RestartStarted); break;
        case SystemRestartStatus::ServicesStopped: setState(ProjectState::ServicesStopped); break;
        case SystemRestartStatus::ServicesStarted: setState(ProjectState::Ready); break;
    }
}

void ProjectStreamer::onNewProject(std::string const& name) {
    spdlog::info("project-streamer: Got new project: {}", quotedForLog(name));
    // The host answers on its own thread, once the switch is on disk and
    // the services have started on it, or with the reason it refused it; the
    // refusal comes here after the state below, even when the host refuses
    // at once.
    broker->getProjectUpdatedHandler()->onNewProject(
        name, [loop = std::weak_ptr(loop), alive = alive, this, name](ProjectStepOutcome const& outcome) {
            if (!outcome.refusal) {
                // The restart has brought the state back to ready: the
                // services that did not start are told in the log alone.
                if (!outcome.notStarted.empty()) {
                    // Each reason cut on its own: every service is named.
                    auto shown = outcome.notStarted;
                    for (auto& service : shown) service.reason = cutForLog(service.reason);
                    spdlog::error("project-streamer: Project {} was installed, but services did not start on it: {}",
                                  quotedForLog(name), servicesNotStartedText(shown));
                }
                return;
            }
            if (auto const streamerLoop = loop.lock()) {
                streamerLoop->callInContext([alive, this, name, reason = *outcome.refusal] {
                    if (*alive) onSwitchRefused(name, reason);
                });
            }
        });
    setState(ProjectState::ProjectReceived);
}

void ProjectStreamer::onUploadFailed() { setState(ProjectState::Ready); }

// No restart follows that would bring the state back to ready.
void ProjectStreamer::onSwitchRefused(std::string const& name, std::string const& reason) {
    spdlog::error("project-streamer: Upload failed, project {} was installed but not started: {}", quotedForLog(name),
                  cutForLog(reason));
    setState(ProjectState::Ready);
}

}  // namespace OstrelIot::ProjectStreamer
