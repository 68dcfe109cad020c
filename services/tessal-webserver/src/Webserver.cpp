#include "Webserver.hpp"

#include "HTMLStatusPageBuilder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace OstrelIot::TessalWebserver {

namespace {

// The host part of a Host header: up to the port's ":", an IPv6 address
// with its brackets.
std::string hostOf(std::string const& host) {
    if (host.starts_with('[')) {
        auto const end = host.find(']');
        return end == std::string::npos ? host : host.substr(0, end + 1);
    }
    return host.substr(0, host.find(':'));
}

}  // namespace

// A message that waits for a slow browser is bounded like one that waits for
// a websocket not yet open: at the bound the web layer closes the websocket,
// which ends the session, and the screen starts afresh with current values
// instead of showing old ones late.
Web::ServerSettings operatorServerSettings(Web::ServerSettings settings, SessionLimits const& sessionLimits) {
    settings.logName = "tessal-webserver";
    settings.websocketQueueLimit = std::max<std::size_t>(sessionLimits.maxPendingMessages, 1);
    return settings;
}

template <class Transport>
Webserver<Transport>::Webserver(Web::Server<Transport>& server, std::shared_ptr<IBroker> broker,
                                std::shared_ptr<ServiceAsioHandler> serviceAsioHandler,
                                std::shared_ptr<IProjectHelper> projectHelper,
                                std::shared_ptr<IFileHandling> fileHandling,
                                std::shared_ptr<IDirectoryHandling> directoryHandling,
                                std::shared_ptr<SessionIds> sessionIds, std::shared_ptr<GridCaches> gridCaches,
                                std::shared_ptr<LoginThrottle> loginThrottle, WebserverSettings const& settings)
    : broker(broker),
      serviceAsioHandler(serviceAsioHandler),
      sessionManagement(
          SessionManagement::create(serviceAsioHandler, broker, std::move(sessionIds), settings.sessionLimits)),
      fileHandling(fileHandling),
      server(server),
      websocketHandling(server.websockets(), sessionManagement,
                        [this](std::shared_ptr<Session> const& session) { tagHandling.onWebsocketOpened(session); }),
      tagHandling(
          broker, server.routes(), sessionManagement, settings.immediateWriteTagResponse,
          [serviceAsioHandler](std::function<void()> step) { serviceAsioHandler->callInContext(std::move(step)); },
          [serviceAsioHandler](std::chrono::milliseconds delay, std::function<void()> step) {
              serviceAsioHandler->callInContextTimer(static_cast<unsigned long long>(delay.count()), std::move(step));
          }),
      sessionHandling(broker, server.routes(), sessionManagement, [this] { return this->server.port(); }),
      rorEdurHandling(fileHandling, std::move(directoryHandling)),
      gridHandling(broker, server.routes(), sessionManagement, serviceAsioHandler, gridCaches, settings.gridLimits),
      userManagementHandling(broker, server.routes(), sessionManagement, std::move(loginThrottle)),
      dataLoggerHandling(broker, server.routes(), sessionManagement, serviceAsioHandler),
      alertHandling(broker, server.routes(), sessionManagement, gridCaches->alerts),
      dataManagementHandling(broker, server.routes(), sessionManagement, gridCaches),
      scriptHandling(broker, server.routes(), sessionManagement) {
    initRorEdur(projectHelper);
}

template <class Transport>
Webserver<Transport>::~Webserver() {
    stop();
}

// Decided once: a visualisation added later is served after the next start
// of the service, as after every project switch.
template <class Transport>
void Webserver<Transport>::initRorEdur(std::shared_ptr<IProjectHelper> const& projectHelper) {
    auto const folder = projectHelper->getCurrentProjectDirectory() / "RorEdur";
    auto const projectName = projectHelper->getCurrentProjectName();
    if (fileHandling->exists(folder)) {
        rorEdurHandling.initRorEdur(folder, server.routes());
        return;
    }
    server.routes().setDefault("GET", [this, projectName](Web::Request const& request, Web::Response& response) {
        response.answer(200, HTMLStatusPageBuilder::build(projectName,
                                                          "The current project doesn't have a TESSAL-WEB visualisation",
                                                          buildSystemStateLink(request)));
        // Named, so that a browser never has to guess what the page is.
        response.headers.set("Content-Type", "text/html; charset=utf-8");
    });
}

template <class Transport>
std::string Webserver<Transport>::buildSystemStateLink(Web::Request const& request) const {
    auto const* host = request.headers.find("Host");
    if (!host || host->empty()) return {};
    auto const systemState = broker->getSystemStateWebserverService();
    if (auto const port = systemState->getHttpsPort(); port != 0) {
        return fmt::format("https://{}:{}", hostOf(*host), port);
    }
    if (auto const port = systemState->getHttpPort(); port != 0) {
        return fmt::format("http://{}:{}", hostOf(*host), port);
    }
    return {};
}

template class Webserver<Web::Tcp>;
template class Webserver<Web::Tls>;

}  // namespace OstrelIot::TessalWebserver
