#pragma once

#include "SessionManagement.hpp"
#include "ostrel/web/Websocket.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace OstrelIot::TessalWebserver {

// The websocket "/?sessionId=<id>" of each session: binds it to its session,
// keeps the session alive on every keep-alive "1", and ends the session when
// the websocket closes or fails.
class WebsocketHandling {
public:
    using Bound = std::function<void(std::shared_ptr<Session> const&)>;
    // `bound` learns of every websocket bound to its session, after what
    // waited for it was sent.
    WebsocketHandling(Web::WebsocketRouter& router, std::shared_ptr<SessionManagement> sessionManagement,
                      Bound bound = {});
    WebsocketHandling(WebsocketHandling const&) = delete;
    WebsocketHandling& operator=(WebsocketHandling const&) = delete;

    void onOpen(Web::WebsocketConnectionPtr const& connection);
    void onMessage(Web::WebsocketConnectionPtr const& connection, std::string const& message);
    void onClose(Web::WebsocketConnectionPtr const& connection);

    // Refuses (403, before the handshake) every upgrade of an address shut
    // out for guessing session ids.
    bool acceptHandshake(Web::Request const& request) const;

    std::size_t connectionCount() const { return connections.size(); }

    static constexpr std::uint16_t REFUSE_CODE = 1008;
    static constexpr char const* REFUSE_REASON = "Illegal Session!";

private:
    void refuse(Web::WebsocketConnectionPtr const& connection);

    std::shared_ptr<SessionManagement> const sessionManagement;
    Bound const bound;
    // The websockets bound to a session; a websocket is here from its
    // binding to its end, or until another websocket takes its session over.
    // The connection is held too, so that its address is not reused by
    // another while the entry exists.
    struct Binding {
        Web::WebsocketConnectionPtr connection;
        std::shared_ptr<Session> session;
    };
    std::unordered_map<Web::WebsocketConnection const*, Binding> connections;
};

}  // namespace OstrelIot::TessalWebserver
