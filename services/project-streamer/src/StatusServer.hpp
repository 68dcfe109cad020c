#pragma once

#include "Ports.hpp"

#include "ostrel/core/ClientBudgets.hpp"
#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/LoginThrottle.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/web/Server.hpp"

#include <cstdint>
#include <memory>

namespace OstrelIot::ProjectStreamer {

// What the status API reports while the host switches to an uploaded
// project. The values are single bits; Ready is all three. The tool knows
// these four values only: an upload that installed nothing leaves the device
// Ready with the project it runs.
enum class ProjectState : int {
    ProjectReceived = 1,
    RestartStarted = 2,
    ServicesStopped = 4,
    Ready = 7,
};

// The status API: heartbeat, project state and the system password check,
// plain HTTP on the web layer, on the service's loop. A port that cannot be
// bound throws (the streamer then runs without this API). Password checks go
// through the throttle that guards the system password on every server.
class StatusServer {
public:
    StatusServer(std::shared_ptr<ServiceAsioHandler> loop, std::unique_ptr<IDirectoryHelper> directoryHelper,
                 std::unique_ptr<IFileHandling> fileHandling, StatusServerPort port,
                 std::shared_ptr<LoginThrottle> throttle, boost::asio::ip::address const& address = anyIpv4Address(),
                 std::shared_ptr<ClientBudgets> clientBudgets = nullptr);
    ~StatusServer();
    StatusServer(StatusServer const&) = delete;
    StatusServer& operator=(StatusServer const&) = delete;

    void setCurrentState(ProjectState state) { currentState = state; }
    ProjectState getCurrentState() const { return currentState; }
    // 0 while the API is missing.
    std::uint16_t port() const { return server.port(); }

private:
    void onGetProjectState(Web::Response& response) const;
    void onAuthenticate(Web::Request const& request, Web::Response& response) const;

    std::shared_ptr<ServiceAsioHandler> loop;
    std::unique_ptr<IDirectoryHelper> directoryHelper;
    std::unique_ptr<IFileHandling> fileHandling;
    std::shared_ptr<LoginThrottle> throttle;
    Web::HttpServer server;
    ProjectState currentState = ProjectState::Ready;
};

}  // namespace OstrelIot::ProjectStreamer
