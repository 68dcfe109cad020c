#include "ostrel/web/ServerPair.hpp"

namespace OstrelIot::Web {

ServerPair::ServerPair(boost::asio::io_context& context, ServerPairSettings const& settings) : settings_(settings) {
    if (settings.httpEnabled) http_ = std::make_unique<HttpServer>(context, settings.server);
    if (settings.httpsEnabled) {
        try {
            https_ = std::make_unique<HttpsServer>(context, settings.server, settings.tls);
        } catch (std::exception const& error) {
            throw ServerPairError("https", settings.httpsPort, error.what());
        }
    }
}

ServerPair::~ServerPair() { stop(); }

void ServerPair::start() {
    try {
        if (http_) http_->start(settings_.httpPort);
    } catch (std::exception const& error) {
        stop();
        throw ServerPairError("http", settings_.httpPort, error.what());
    }
    try {
        if (https_) https_->start(settings_.httpsPort);
    } catch (std::exception const& error) {
        stop();
        throw ServerPairError("https", settings_.httpsPort, error.what());
    }
}

void ServerPair::stop() {
    if (http_) http_->stop();
    if (https_) https_->stop();
}

std::uint16_t ServerPair::httpPort() const { return http_ ? http_->port() : 0; }

std::uint16_t ServerPair::httpsPort() const { return https_ ? https_->port() : 0; }

}  // namespace OstrelIot::Web
