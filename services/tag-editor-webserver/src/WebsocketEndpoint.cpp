/*
 * Follows a feed's connections through callbacks given to the router; they capture this endpoint,
 * so it has to outlive the last of them.
 */
#include "WebsocketEndpoint.hpp"

namespace OstrelIot::TagEditorWebserver {

WebsocketEndpoint::WebsocketEndpoint(std::string const& pattern, Web::WebsocketRouter& websockets) {
    Web::WebsocketEndpoint endpoint;
    endpoint.onOpen = [this](Web::WebsocketConnectionPtr const& connection) {
        // Inserted before the hook runs, so a hook that broadcasts reaches the newcomer too; on
        // close the erase comes first, so the hook no longer finds the leaver.
        openConnections.insert(connection);
        onWebsocketConnected(connection);
    };
    endpoint.onClose = [this](Web::WebsocketConnectionPtr const& connection) {
        openConnections.erase(connection);
        onWebsocketConnectionClosed(connection);
    };
    // The feeds only speak: whatever a client sends is read and dropped.
    endpoint.onMessage = [](Web::WebsocketConnectionPtr const&, std::string const&) {};
    websockets.add(pattern, std::move(endpoint));
}

void WebsocketEndpoint::sendToAllClients(std::string message) const {
    if (openConnections.empty()) return;
    auto const shared = std::make_shared<std::string const>(std::move(message));
    for (auto const& connection : openConnections) connection->send(shared);
}

}  // namespace OstrelIot::TagEditorWebserver
