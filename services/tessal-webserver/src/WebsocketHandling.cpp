/*
 * Ties websockets opened on "/" to sessions through the callbacks it registers with the router.
 * The handshake check comes first, then onOpen looks up the session and enters the pair in the
 * connections map. onMessage and onClose find the session again by the connection's address, and a
 * websocket without an entry has no effect on any session.
 */
#include "WebsocketHandling.hpp"

#include "HandlingBase.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::TessalWebserver {

WebsocketHandling::WebsocketHandling(Web::WebsocketRouter& router, std::shared_ptr<SessionManagement> sessionManagement,
                                     Bound bound)
    : sessionManagement(std::move(sessionManagement)), bound(std::move(bound)) {
    // The callbacks capture this, so the object must outlive the router's use of them.
    router.add("^/$", Web::WebsocketEndpoint{
                          .accept = [this](Web::Request const& request) { return acceptHandshake(request); },
                          .onOpen = [this](Web::WebsocketConnectionPtr const& connection) { onOpen(connection); },
                          .onMessage = [this](Web::WebsocketConnectionPtr const& connection,
                                              std::string const& message) { onMessage(connection, message); },
                          .onClose = [this](Web::WebsocketConnectionPtr const& connection) { onClose(connection); },
                      });
}

void WebsocketHandling::refuse(Web::WebsocketConnectionPtr const& connection) {
    connection->close(REFUSE_CODE, REFUSE_REASON);
}

// An address that named too many unknown session ids is not heard. Pages of
// other sites never get here: the web layer refuses their upgrades.
bool WebsocketHandling::acceptHandshake(Web::Request const& request) const {
    return sessionManagement->ids().waitBeforeLookUp(request.remoteAddress).count() == 0;
}

void WebsocketHandling::onOpen(Web::WebsocketConnectionPtr const& connection) {
    auto const& request = connection->request();
    auto const parameter = HandlingBase::extractParameterFromQuery(request.query, "sessionId");
    // A missing parameter and one that does not parse both leave the id empty, so they meet the
    // same refusal as an unknown id.
    auto const id = parameter ? HandlingBase::parseUnsigned(*parameter) : std::nullopt;
    auto const session = id ? sessionManagement->findSessionByKey(*id) : nullptr;
    if (!session) {
        sessionManagement->ids().unknownIdFrom(request.remoteAddress, parameter ? *parameter : std::string_view());
        return refuse(connection);
    }

    // A second websocket for the same session takes it over; the first is
    // closed and forgotten, so that its end does not end the session.
    if (auto const& previous = session->connection(); previous && previous != connection) {
        // Erased before the close, so that onClose finds no entry for the old websocket even if it
        // runs within close().
        connections.erase(previous.get());
        previous->close(SessionManagement::CLOSE_CODE, {});
    }
    session->initWebsocketConnection(connection);
    connections[connection.get()] = Binding{connection, session};
    // An empty std::function throws when called, and the constructor's default leaves bound empty.
    if (bound) bound(session);
}

void WebsocketHandling::onMessage(Web::WebsocketConnectionPtr const& connection, std::string const& message) {
    auto const found = connections.find(connection.get());
    if (found == connections.end()) return refuse(connection);
    // Other texts from a bound websocket are ignored: they neither refresh the session nor close
    // the connection.
    if (message == "1") sessionManagement->updateLasRequestTime(*found->second.session);
}

void WebsocketHandling::onClose(Web::WebsocketConnectionPtr const& connection) {
    auto const found = connections.find(connection.get());
    if (found == connections.end()) return;
    // Copied, not referenced: erasing the entry destroys its Binding, and removeSession still
    // needs the session.
    auto const session = found->second.session;
    connections.erase(found);
    sessionManagement->removeSession(session);
}

}  // namespace OstrelIot::TessalWebserver
