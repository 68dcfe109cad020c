#pragma once

#include "HandlingBase.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace OstrelIot::TessalWebserver {

// "/OpenSession" and "/CloseSession": where an operator screen begins and
// ends its session.
class SessionHandling : public HandlingBase {
public:
    // webSocketPort gives the port the browser is to open its websocket on:
    // the port the server is bound to (the configured one, or the one the
    // system chose for port 0).
    SessionHandling(std::shared_ptr<IBroker> broker, Web::Router& router,
                    std::shared_ptr<SessionManagement> sessionManagement, std::function<std::uint16_t()> webSocketPort);

    void onOpenSession(Web::Request const& request, Web::Response& response);
    void onCloseSession(Web::Request const& request, Web::Response& response, std::shared_ptr<Session> const& session);

    std::string const& getConfigId() const { return configId; }

private:
    void removeOldSession(Web::Request const& request);

    std::function<std::uint16_t()> const webSocketPort;
    // New at every start of the service and different per server.
    std::string const configId;
};

}  // namespace OstrelIot::TessalWebserver
