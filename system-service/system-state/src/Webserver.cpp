/*
 * Runs the HTTP and HTTPS servers of the system state on a loop it is given. A start drops the
 * previous servers, builds new ones, gives each built server the routes of its own handler set and
 * then starts them; the ports reached go to the shared port store and the outcome per protocol to
 * the log.
 */
#include "ostrel/system-state/Webserver.hpp"

#include "ostrel/system-state/Routes.hpp"
#include "ostrel/web/NoRoute.hpp"
#include "ostrel/web/Percent.hpp"

#include <spdlog/spdlog.h>

#include <string_view>
#include <tuple>

namespace OstrelIot::SystemService {

Webserver::Webserver(SystemStateHandlers httpHandlers, SystemStateHandlers httpsHandlers,
                     std::shared_ptr<WebserverPortStore> portStore, std::shared_ptr<ServiceAsioHandler> eventLoop)
    : httpHandlers(std::move(httpHandlers)),
      httpsHandlers(std::move(httpsHandlers)),
      portStore(std::move(portStore)),
      eventLoop(std::move(eventLoop)) {}

// The loop may be running a handler of these servers' routes, which call
// the handlers held here: the servers go on the loop, after which no route
// of theirs runs, before the handlers go.
Webserver::~Webserver() { dropServers(); }

void Webserver::dropServers() {
    if (!servers) return;
    // A loop that has stopped runs nothing and answers at once.
    eventLoop->callInContextReturn<bool>([this] {
        servers.reset();
        return true;
    });
    // Does nothing if the loop ran the lambda; after a stopped loop it frees the servers on the
    // calling thread.
    servers.reset();
}

void Webserver::start(Web::ServerPairSettings const& transports) {
    dropServers();
    // Zeroed first, so that a start that returns early does not leave the old ports behind.
    portStore->httpPort = 0;
    portStore->httpsPort = 0;
    auto settings = transports;
    settings.server.logName = "system";
    try {
        servers = std::make_unique<Web::ServerPair>(*eventLoop->ioContext, settings);
    } catch (std::exception const& error) {
        // Only the plain server's set-up can fail here.
        spdlog::error("system: Couldn't start http server. Error: {}", error.what());
        return;
    }
    // http() and https() are null for a server that was not built. Routes go in before start(), so
    // the first request already finds them.
    if (auto* http = servers->http()) installRoutes(http->routes(), httpHandlers);
    if (auto* https = servers->https()) installRoutes(https->routes(), httpsHandlers);
    servers->start();

    portStore->httpPort = servers->httpPort();
    portStore->httpsPort = servers->httpsPort();
    auto const failureOf = [this](std::string_view protocol) -> Web::ServerPairError const* {
        for (auto const& failure : servers->failures())
            if (failure.protocol() == protocol) return &failure;
        return nullptr;
    };
    for (auto const& [protocol, enabled, port] : {std::tuple{"http", settings.httpEnabled, servers->httpPort()},
                                                  std::tuple{"https", settings.httpsEnabled, servers->httpsPort()}}) {
        // Without this, a server nobody asked for, having no failure, would be logged as started.
        if (!enabled) continue;
        auto const* failure = failureOf(protocol);
        if (!failure) {
            spdlog::info("system: Started {} server on port {}", protocol, port);
        } else if (failure->step() == Web::ServerPairError::Step::Build) {
            spdlog::error("system: Couldn't start {} server. Error: {}", protocol, failure->what());
        } else {
            Web::logCouldNotStart("system", protocol, failure->port(), failure->what());
        }
    }
}

void Webserver::installRoutes(Web::Router& routes, SystemStateHandlers& handlers) {
    routes.setDefault("GET", [&files = handlers.staticFiles](Web::Request const& request, Web::Response& response) {
        // Unknown GET paths under /api get the no-route answer and no file lookup. The test is a
        // plain prefix, so /apidocs counts too. files refers into the handler set, which therefore
        // has to outlive the routes.
        if (request.path.starts_with("/api")) return Web::answerNoRoute(request, response);
        files.deliverStaticFile(Web::Percent::decode(request.path), response);
    });
    handlers.authentication.registerHandlers(routes);
    handlers.projects.registerHandlers(routes);
    handlers.sessions.registerHandlers(routes);
    handlers.systemInformation.registerHandlers(routes);
}

}  // namespace OstrelIot::SystemService
