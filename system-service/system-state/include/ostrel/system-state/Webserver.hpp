#pragma once

#include "ostrel/host/broker/WebserverPortStore.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/ISystemStateWebserver.hpp"
#include "ostrel/system-state/AuthenticationHandling.hpp"
#include "ostrel/system-state/ProjectHandling.hpp"
#include "ostrel/system-state/StaticFileHandling.hpp"
#include "ostrel/system-state/SystemInfoHandling.hpp"
#include "ostrel/system-state/TessalSessionsHandling.hpp"
#include "ostrel/web/Server.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace OstrelIot::SystemService {

// The host's own management server, one instance over plain TCP and one
// over TLS, both on the host's "system" event loop. The JSON API lives under
// "/api"; every other GET is a file of the management front end.
template <class Transport>
class Webserver : public ISystemStateWebserver {
public:
    Webserver(StaticFileHandling staticFiles, AuthenticationHandling authentication, ProjectHandling projects,
              TessalSessionsHandling sessions, SystemInfoHandling systemInformation,
              std::shared_ptr<WebserverPortStore> portStore, std::shared_ptr<ServiceAsioHandler> eventLoop);
    ~Webserver() override;
    // Routes refer to the handlers held here.
    Webserver(Webserver const&) = delete;
    Webserver& operator=(Webserver const&) = delete;

    // Creates the server (the TLS one from the certificate chain and key
    // files; the plain one ignores them), installs the routes and listens.
    // Returns once it listens or has failed; logs either outcome, publishes
    // the bound port in the port store on success and never throws. Port 0
    // takes a port the system chooses.
    void start(unsigned short port, std::string const& certificateFile, std::string const& keyFile,
               Web::ServerSettings const& limits = {}) override;

    // The bound port; 0 before a successful start.
    std::uint16_t getPort() const;

    AuthenticationHandling& getAuthenticationHandling() { return authentication; }
    ProjectHandling& getProjectHandling() { return projects; }
    TessalSessionsHandling& getTessalSessionsHandling() { return sessions; }

private:
    bool createHttpServer(std::string const& certificateFile, std::string const& keyFile, Web::ServerSettings settings);
    void dropServer();
    void setDefaultResponses();
    void startServers(unsigned short port);
    std::atomic<std::uint16_t>& portField() const;

    StaticFileHandling staticFiles;
    AuthenticationHandling authentication;
    ProjectHandling projects;
    TessalSessionsHandling sessions;
    SystemInfoHandling systemInformation;
    std::shared_ptr<WebserverPortStore> portStore;
    std::shared_ptr<ServiceAsioHandler> eventLoop;
    // Last, so that it stops before the handlers its routes call go away.
    std::unique_ptr<Web::Server<Transport>> server;
};

using HttpWebserver = Webserver<Web::Tcp>;
using HttpsWebserver = Webserver<Web::Tls>;

extern template class Webserver<Web::Tcp>;
extern template class Webserver<Web::Tls>;

}  // namespace OstrelIot::SystemService
