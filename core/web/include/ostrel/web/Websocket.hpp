#pragma once

#include "ostrel/web/Request.hpp"
#include "ostrel/web/RoutePattern.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace OstrelIot::Web {

// One open websocket. Messages go out as one text frame each, in the order
// they were sent, one write at a time; the payload is shared, so a message
// serialised once can go to many connections without being copied.
// send and close may be called from any thread: they move onto the server's
// event loop.
class WebsocketConnection {
public:
    virtual ~WebsocketConnection() = default;

    // The upgrade request: path, query, header fields and peer address.
    virtual Request const& request() const = 0;

    virtual void send(std::shared_ptr<std::string const> message) = 0;
    void send(std::string message) { send(std::make_shared<std::string const>(std::move(message))); }
    // Sends the close message after every message queued before it; code 0
    // closes without a status code (and thus without a reason) on the wire.
    virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
    // Bytes of the messages sent but not yet written to the peer. A sender
    // of much (a screen's first values) goes on once there is room, instead
    // of filling the queue until the connection is closed as one whose peer
    // does not read. Read from any thread; exact on the server's loop.
    virtual std::size_t queuedBytes() const = 0;
};

using WebsocketConnectionPtr = std::shared_ptr<WebsocketConnection>;

// Callbacks of one websocket endpoint; each may be empty. onClose runs once
// per opened connection, for the peer's close, a local close and any failure
// alike, but not when the server itself stops.
struct WebsocketEndpoint {
    // Decides on the upgrade request before the handshake: a request it
    // refuses (or that makes it throw) is answered 403 and never becomes a
    // websocket. Empty: every handshake is accepted.
    std::function<bool(Request const&)> accept;
    std::function<void(WebsocketConnectionPtr const&)> onOpen;
    std::function<void(WebsocketConnectionPtr const&, std::string const&)> onMessage;
    std::function<void(WebsocketConnectionPtr const&)> onClose;
};

// Websocket endpoints of one server by path pattern (RoutePattern.hpp), tried
// in ascending order of the pattern's text against the whole raw path; a path
// longer than MAX_ROUTED_PATH_LENGTH (Router.hpp) finds none.
class WebsocketRouter {
public:
    void add(std::string const& pattern, WebsocketEndpoint endpoint);
    WebsocketEndpoint const* find(std::string const& path) const;

private:
    struct Entry {
        RoutePattern pattern;
        WebsocketEndpoint endpoint;
    };
    std::map<std::string, Entry, std::less<>> endpoints;
};

}  // namespace OstrelIot::Web
