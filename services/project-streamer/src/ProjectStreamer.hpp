#pragma once

#include "ScanServer.hpp"
#include "StatusServer.hpp"
#include "StreamServer.hpp"

#include "ostrel/broker/SystemRestartStatus.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagValue.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace OstrelIot {
class IBroker;
}

namespace OstrelIot::ProjectStreamer {

// Where the three servers listen (every one on `address`), and how long an
// upload connection may stay silent before it is closed.
struct StreamerEndpoints {
    ScanServerPort scan{16800};
    StreamServerPort stream{16810};
    StatusServerPort status{16620};
    boost::asio::ip::address address = anyIpv4Address();
    std::chrono::milliseconds uploadIdleTimeout{std::chrono::minutes(1)};
};

// The core of the project streamer: owns the discovery responder, the upload
// server and the status API, asks the host to switch to an uploaded project
// and follows the host's restart in the project state. Lives on the
// service's loop.
class ProjectStreamer {
public:
    ProjectStreamer(std::shared_ptr<ServiceAsioHandler> loop, std::shared_ptr<IBroker> broker,
                    std::unique_ptr<ScanServer> scanServer, std::unique_ptr<StreamServer> streamServer,
                    std::unique_ptr<StatusServer> statusServer, ConfigurationMap configuration);
    ~ProjectStreamer();
    ProjectStreamer(ProjectStreamer const&) = delete;
    ProjectStreamer& operator=(ProjectStreamer const&) = delete;

    // Builds the servers; one that cannot listen is left out with an error
    // line and the others run. Throws when none can.
    static std::unique_ptr<ProjectStreamer> create(std::shared_ptr<ServiceAsioHandler> loop,
                                                   std::shared_ptr<IBroker> broker, StreamerEndpoints const& endpoints,
                                                   ConfigurationMap configuration);

    void systemRestartStatusChanged(SystemRestartStatus status);
    void onNewProject(std::string const& name);
    void onUploadFailed();
    // The host could not switch to the installed project.
    void onSwitchRefused(std::string const& name, std::string const& reason);

    ConfigurationMap const& getConfiguration() const { return configuration; }

private:
    // The state the status API tells, when it runs.
    void setState(ProjectState state);

    std::shared_ptr<ServiceAsioHandler> loop;
    std::shared_ptr<IBroker> broker;
    // Destroyed from the bottom up: the status API first, discovery last.
    // Null: the server could not start.
    std::unique_ptr<ScanServer> scanServer;
    std::unique_ptr<StreamServer> streamServer;
    std::unique_ptr<StatusServer> statusServer;
    ConfigurationMap configuration;
    // The host's answer to a switch comes after the core may be gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace OstrelIot::ProjectStreamer
