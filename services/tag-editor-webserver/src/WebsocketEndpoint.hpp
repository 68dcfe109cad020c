#pragma once

#include "ostrel/web/Websocket.hpp"

#include <memory>
#include <set>
#include <string>

namespace OstrelIot::TagEditorWebserver {

// Base of the handlers that serve a feed: registers the feed's path on the
// server's websocket endpoints and keeps the feed's open connections. Runs
// on the service's loop only.
class WebsocketEndpoint {
public:
    WebsocketEndpoint(std::string const& pattern, Web::WebsocketRouter& websockets);
    virtual ~WebsocketEndpoint() = default;
    WebsocketEndpoint(WebsocketEndpoint const&) = delete;
    WebsocketEndpoint& operator=(WebsocketEndpoint const&) = delete;

protected:
    virtual void onWebsocketConnected(Web::WebsocketConnectionPtr const&) {}
    virtual void onWebsocketConnectionClosed(Web::WebsocketConnectionPtr const&) {}

    // One text frame to every open connection of the feed; the message is
    // serialised by the caller once and shared by all of them.
    void sendToAllClients(std::string message) const;

    std::set<Web::WebsocketConnectionPtr> const& connections() const { return openConnections; }

private:
    std::set<Web::WebsocketConnectionPtr> openConnections;
};

}  // namespace OstrelIot::TagEditorWebserver
