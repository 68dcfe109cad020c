#include "ostrel/web/ServerPair.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::Web {

ServerPair::ServerPair(boost::asio::io_context& context, ServerPairSettings const& settings) : settings(settings) {
    if (settings.httpEnabled) httpServer = std::make_unique<HttpServer>(context, settings.server);
    if (settings.httpsEnabled) {
        try {
            httpsServer = std::make_unique<HttpsServer>(context, settings.server, settings.tls);
        } catch (std::exception const& error) {
            ServerPairError failure("https", settings.httpsPort, error.what(), ServerPairError::Step::Build);
            if (settings.policy == StartPolicy::AllOrNothing) throw failure;
            startFailures.push_back(std::move(failure));
        }
    }
}

ServerPair::~ServerPair() { stop(); }

template <class Server>
void ServerPair::failed(Server& server, ServerPairError error) {
    if (settings.policy == StartPolicy::AllOrNothing) {
        stop();
        throw error;
    }
    server.stop();
    startFailures.push_back(std::move(error));
}

void ServerPair::start() {
    if (httpServer) {
        try {
            httpServer->start(settings.httpPort);
        } catch (std::exception const& error) {
            failed(*httpServer, ServerPairError("http", settings.httpPort, error.what()));
        }
    }
    if (httpsServer) {
        try {
            httpsServer->start(settings.httpsPort);
        } catch (std::exception const& error) {
            failed(*httpsServer, ServerPairError("https", settings.httpsPort, error.what()));
        }
    }
}

void ServerPair::stop() {
    if (httpServer) httpServer->stop();
    if (httpsServer) httpsServer->stop();
}

std::uint16_t ServerPair::httpPort() const { return httpServer ? httpServer->port() : 0; }

std::uint16_t ServerPair::httpsPort() const { return httpsServer ? httpsServer->port() : 0; }

bool startServerPair(std::string_view service, boost::asio::io_context& context, ServerPairSettings const& settings,
                     std::unique_ptr<ServerPair>& pair, std::function<void(HttpServer&)> const& installHttp,
                     std::function<void(HttpsServer&)> const& installHttps) {
    // The transport being set up, for a failure that names none.
    char const* protocol = settings.httpEnabled ? "http" : "https";
    std::uint16_t port = settings.httpEnabled ? settings.httpPort : settings.httpsPort;
    try {
        pair = std::make_unique<ServerPair>(context, settings);
        if (auto* http = pair->http()) installHttp(*http);
        protocol = "https";
        port = settings.httpsPort;
        if (auto* https = pair->https()) installHttps(*https);
        pair->start();
    } catch (ServerPairError const& error) {
        spdlog::error("{}: Couldn't start {} server on port {}. Error: {}", service, error.protocol(), error.port(),
                      error.what());
        return false;
    } catch (std::exception const& error) {
        spdlog::error("{}: Couldn't start {} server on port {}. Error: {}", service, protocol, port, error.what());
        if (pair) pair->stop();
        return false;
    }
    if (pair->http()) spdlog::info("{}: Started http server on port {}", service, pair->httpPort());
    if (pair->https()) spdlog::info("{}: Started https server on port {}", service, pair->httpsPort());
    return true;
}

}  // namespace OstrelIot::Web
