/*
 * Runs an http and an https server side by side so that the failure of one need not take down the
 * other. The constructor builds the enabled servers, and start() opens each on its port; a failed
 * https build or a failed start goes into startFailures instead of being thrown. startServerPair
 * drives the order: build, install the handlers, start, then log the failures. It reports success
 * while at least one transport runs, or when none was enabled.
 */
#include "ostrel/web/ServerPair.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::Web {

ServerPair::ServerPair(boost::asio::io_context& context, ServerPairSettings const& settings) : settings(settings) {
    if (settings.httpEnabled) httpServer = std::make_unique<HttpServer>(context, settings.server);
    if (settings.httpsEnabled) {
        try {
            httpsServer = std::make_unique<HttpsServer>(context, settings.server, settings.tls);
        } catch (std::exception const& error) {
            // httpsServer stays null here, so start() and stop() skip it and httpsPort() gives 0,
            // while http can still serve.
            startFailures.emplace_back("https", settings.httpsPort, error.what(), ServerPairError::Step::Build);
        }
    }
}

ServerPair::~ServerPair() { stop(); }

void ServerPair::start() {
    if (httpServer) {
        try {
            httpServer->start(settings.httpPort);
        } catch (std::exception const& error) {
            // The exception ends here, so https is still tried after http fails.
            httpServer->stop();
            startFailures.emplace_back("http", settings.httpPort, error.what());
        }
    }
    if (httpsServer) {
        try {
            httpsServer->start(settings.httpsPort);
        } catch (std::exception const& error) {
            httpsServer->stop();
            startFailures.emplace_back("https", settings.httpsPort, error.what());
        }
    }
}

void ServerPair::stop() {
    if (httpServer) httpServer->stop();
    if (httpsServer) httpsServer->stop();
}

std::uint16_t ServerPair::httpPort() const { return httpServer ? httpServer->port() : 0; }

std::uint16_t ServerPair::httpsPort() const { return httpsServer ? httpsServer->port() : 0; }

void logCouldNotStart(std::string_view service, std::string_view kind, std::uint16_t port, std::string_view reason) {
    spdlog::error("{}: Couldn't start {} server on port {}. Error: {}", service, kind, port, reason);
}

bool startServerPair(std::string_view service, boost::asio::io_context& context, ServerPairSettings const& settings,
                     std::unique_ptr<ServerPair>& pair, std::function<void(HttpServer&)> const& installHttp,
                     std::function<void(HttpsServer&)> const& installHttps) {
    // The transport being set up, for a failure that names none.
    char const* protocol = settings.httpEnabled ? "http" : "https";
    std::uint16_t port = settings.httpEnabled ? settings.httpPort : settings.httpsPort;
    try {
        pair = std::make_unique<ServerPair>(context, settings);
        if (auto* http = pair->http()) installHttp(*http);
        // From here a throw is logged as https; before this, a failed build or http install
        // carries the initial values.
        protocol = "https";
        port = settings.httpsPort;
        if (auto* https = pair->https()) installHttps(*https);
        pair->start();
    } catch (std::exception const& error) {
        logCouldNotStart(service, protocol, port, error.what());
        // If construction threw, pair still holds what the caller passed in, possibly null.
        if (pair) pair->stop();
        return false;
    }
    for (auto const& failure : pair->failures()) {
        logCouldNotStart(service, failure.protocol(), failure.port(), failure.what());
    }
    bool const httpRuns = pair->http() && pair->httpPort() != 0;
    bool const httpsRuns = pair->https() && pair->httpsPort() != 0;
    if (httpRuns) spdlog::info("{}: Started http server on port {}", service, pair->httpPort());
    if (httpsRuns) spdlog::info("{}: Started https server on port {}", service, pair->httpsPort());
    bool const enabled = settings.httpEnabled || settings.httpsEnabled;
    // With http failed and https on 8443 this returns true; with both failed, false, and the
    // caller keeps the stopped pair.
    if (enabled && !httpRuns && !httpsRuns) {
        pair->stop();
        return false;
    }
    return true;
}

}  // namespace OstrelIot::Web
