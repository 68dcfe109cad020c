#include "ostrel/web/ServerPair.hpp"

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

}  // namespace OstrelIot::Web
