#include "ostrel/web/ServerPair.hpp"

namespace OstrelIot::Web {

ServerPair::ServerPair(boost::asio::io_context& context, ServerPairSettings const& settings) : settings_(settings) {
    if (settings.httpEnabled) http_ = std::make_unique<HttpServer>(context, settings.server);
    if (settings.httpsEnabled) {
        try {
            https_ = std::make_unique<HttpsServer>(context, settings.server, settings.tls);
        } catch (std::exception const& error) {
            ServerPairError failure("https", settings.httpsPort, error.what(), ServerPairError::Step::Build);
            if (settings.policy == StartPolicy::AllOrNothing) throw failure;
            failures_.push_back(std::move(failure));
        }
    }
}

ServerPair::~ServerPair() { stop(); }

template <class Server>
void ServerPair::failed(Server& server, ServerPairError error) {
    if (settings_.policy == StartPolicy::AllOrNothing) {
        stop();
        throw error;
    }
    server.stop();
    failures_.push_back(std::move(error));
}

void ServerPair::start() {
    if (http_) {
        try {
            http_->start(settings_.httpPort);
        } catch (std::exception const& error) {
            failed(*http_, ServerPairError("http", settings_.httpPort, error.what()));
        }
    }
    if (https_) {
        try {
            https_->start(settings_.httpsPort);
        } catch (std::exception const& error) {
            failed(*https_, ServerPairError("https", settings_.httpsPort, error.what()));
        }
    }
}

void ServerPair::stop() {
    if (http_) http_->stop();
    if (https_) https_->stop();
}

std::uint16_t ServerPair::httpPort() const { return http_ ? http_->port() : 0; }

std::uint16_t ServerPair::httpsPort() const { return https_ ? https_->port() : 0; }

}  // namespace OstrelIot::Web
