#pragma once

#include "ostrel/host/broker/WebserverPortStore.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/ISystemStateWebserver.hpp"
#include "ostrel/system-state/AuthenticationHandling.hpp"
#include "ostrel/system-state/ProjectHandling.hpp"
#include "ostrel/system-state/StaticFileHandling.hpp"
#include "ostrel/system-state/SystemInfoHandling.hpp"
#include "ostrel/system-state/TessalSessionsHandling.hpp"
#include "ostrel/web/ServerPair.hpp"

#include <cstdint>
#include <memory>

namespace OstrelIot::SystemService {

// The route handlers of one transport of the server. Each transport has its
// own (its own refresh tokens); what both share is given to them when they
// are made.
struct SystemStateHandlers {
    StaticFileHandling staticFiles;
    AuthenticationHandling authentication;
    ProjectHandling projects;
    TessalSessionsHandling sessions;
    SystemInfoHandling systemInformation;
};

// The host's own management server over plain HTTP and HTTPS, on the host's
// "system" event loop. The JSON API lives under "/api"; every other GET is
// a file of the management front end. Unlike the services' servers, each
// transport starts on its own: the administrator must reach the device even
// while its HTTPS setting is wrong.
class Webserver : public ISystemStateWebserver {
public:
    Webserver(SystemStateHandlers httpHandlers, SystemStateHandlers httpsHandlers,
              std::shared_ptr<WebserverPortStore> portStore, std::shared_ptr<ServiceAsioHandler> eventLoop);
    ~Webserver() override;
    // Routes refer to the handlers held here.
    Webserver(Webserver const&) = delete;
    Webserver& operator=(Webserver const&) = delete;

    // Starts the enabled transports, HTTP first, each on its own (the
    // settings' start policy is not used). Returns once each listens or has
    // failed; logs each outcome, publishes the bound ports in the port store
    // and never throws. Port 0 takes a port the system chooses. A second
    // start replaces the servers of the first.
    void start(Web::ServerPairSettings const& transports) override;

    // The bound ports; 0 for a transport that does not listen.
    std::uint16_t getHttpPort() const { return portStore->httpPort; }
    std::uint16_t getHttpsPort() const { return portStore->httpsPort; }

private:
    void installRoutes(Web::Router& routes, SystemStateHandlers& handlers);
    void dropServers();

    SystemStateHandlers httpHandlers;
    SystemStateHandlers httpsHandlers;
    std::shared_ptr<WebserverPortStore> portStore;
    std::shared_ptr<ServiceAsioHandler> eventLoop;
    // Last, so that it stops before the handlers its routes call go away.
    std::unique_ptr<Web::ServerPair> servers;
};

}  // namespace OstrelIot::SystemService
