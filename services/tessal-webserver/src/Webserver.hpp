#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/IDirectoryHandling.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "AlertHandling.hpp"
#include "DataLoggerHandling.hpp"
#include "DataManagementHandling.hpp"
#include "GridHandling.hpp"
#include "RorEdurHandling.hpp"
#include "ScriptHandling.hpp"
#include "SessionHandling.hpp"
#include "SessionManagement.hpp"
#include "TagHandling.hpp"
#include "UserManagementHandling.hpp"
#include "WebsocketHandling.hpp"
#include "ostrel/web/Server.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace OstrelIot::TessalWebserver {

struct WebserverSettings {
    bool immediateWriteTagResponse = true;
    SessionLimits sessionLimits;
    GridLimits gridLimits;
};

// The web layer's settings of the operator servers: the configured limits,
// with the queue of a websocket bounded like a session's pending messages.
Web::ServerSettings operatorServerSettings(Web::ServerSettings configured, SessionLimits const& sessionLimits);

// The handlers of one operator web server, plain HTTP (Web::Tcp) or HTTPS
// (Web::Tls), of the service's server pair: its session table, its routes,
// the websocket of its sessions on the same port, and the project's
// visualisation files (or a status page when the project has none). It runs
// on the service's loop.
template <class Transport>
class Webserver {
public:
    // Installs its routes and websocket on the server, which the pair starts.
    Webserver(Web::Server<Transport>& server, std::shared_ptr<IBroker> broker,
              std::shared_ptr<ServiceAsioHandler> serviceAsioHandler, std::shared_ptr<IProjectHelper> projectHelper,
              std::shared_ptr<IFileHandling> fileHandling, std::shared_ptr<IDirectoryHandling> directoryHandling,
              std::shared_ptr<SessionIds> sessionIds, std::shared_ptr<GridCaches> gridCaches,
              std::shared_ptr<LoginThrottle> loginThrottle, WebserverSettings const& settings);
    ~Webserver();
    Webserver(Webserver const&) = delete;
    Webserver& operator=(Webserver const&) = delete;

    std::uint16_t getPort() const { return server.port(); }
    std::shared_ptr<SessionManagement> const& getSessionManagement() const { return sessionManagement; }
    TagHandling& getTagHandling() { return tagHandling; }
    GridHandling& getGridHandling() { return gridHandling; }
    DataLoggerHandling& getDataLoggerHandling() { return dataLoggerHandling; }
    AlertHandling& getAlertHandling() { return alertHandling; }
    ScriptHandling& getScriptHandling() { return scriptHandling; }
    // Closes the listening socket and every connection; no handler runs afterwards.
    void stop() { server.stop(); }

    // "https://host:port" (or "http://...") of the system-state web server
    // as the browser reaches this server; empty when it is not known.
    std::string buildSystemStateLink(Web::Request const& request) const;

private:
    void initRorEdur(std::shared_ptr<IProjectHelper> const& projectHelper);

    std::shared_ptr<IBroker> const broker;
    std::shared_ptr<ServiceAsioHandler> const serviceAsioHandler;
    std::shared_ptr<SessionManagement> const sessionManagement;
    std::shared_ptr<IFileHandling> const fileHandling;
    Web::Server<Transport>& server;
    WebsocketHandling websocketHandling;
    TagHandling tagHandling;
    SessionHandling sessionHandling;
    RorEdurHandling rorEdurHandling;
    GridHandling gridHandling;
    UserManagementHandling userManagementHandling;
    DataLoggerHandling dataLoggerHandling;
    AlertHandling alertHandling;
    DataManagementHandling dataManagementHandling;
    ScriptHandling scriptHandling;
};

using HttpWebserver = Webserver<Web::Tcp>;
using HttpsWebserver = Webserver<Web::Tls>;

extern template class Webserver<Web::Tcp>;
extern template class Webserver<Web::Tls>;

}  // namespace OstrelIot::TessalWebserver
