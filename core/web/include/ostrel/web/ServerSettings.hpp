#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace OstrelIot::Web {

struct ServerSettings {
    // Start of the layer's log lines ("{logName}: ..."), the owning service's name.
    std::string logName = "web";
    // Time to receive a request's header; also how long a kept-alive
    // connection may stay idle before the next request.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
    // Time to receive a request's body, and to write its answer.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(300);
    // Time a request's body may go without a byte arriving; a client that
    // stalls ends its connection instead of holding its part of the body
    // budget for the whole body time.
    std::chrono::milliseconds bodyIdleTimeout = std::chrono::seconds(30);
    // Time for the TLS handshake, and for the websocket handshake and close.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(5);
    // Largest request body; a larger one is answered 413 and the connection
    // closed, without the body being read into memory. Every route takes
    // JSON, and JSON requests stay far below it.
    std::size_t bodyLimit = 16 * 1024 * 1024;
    // Request body bytes the whole server holds at once. A request whose
    // body would pass it is answered 503 and its connection closed, so that
    // clients sending large bodies slowly cannot make the process hold
    // their sum. Room for four bodies at the largest size.
    std::size_t bodyBudget = 64 * 1024 * 1024;
    // Open connections, websockets included. Past the cap a new connection
    // is accepted and closed at once (the operating system would otherwise
    // keep it waiting in the listen queue), and a warning is logged once per
    // burst: descriptors and the memory of idle connections stay bounded.
    std::size_t maxConnections = 512;
    // Open connections from one remote address, within maxConnections. One
    // client holding every slot would shut everybody else out; past its
    // share its newest connection is closed at once, logged once per burst.
    std::size_t maxConnectionsPerAddress = 64;
    // Largest request header; a larger one closes the connection.
    std::size_t headerLimit = 64 * 1024;
    // Largest message a websocket client may send.
    std::size_t websocketMessageLimit = 16 * 1024 * 1024;
    // Messages waiting to be written on one websocket. A client that stops
    // reading would otherwise grow the server's memory without bound; at the
    // limit its connection is closed.
    std::size_t websocketQueueLimit = 4096;
    // Bytes of the messages waiting on one websocket; the same for a client
    // that reads too slowly for a few large messages.
    std::size_t websocketQueueBytes = 64 * 1024 * 1024;
    // For servers a browser reaches that change the device: a request or a
    // websocket upgrade from a page of another site (isForeignOrigin,
    // Origin.hpp) is answered 403 before a route or an endpoint sees it.
    bool refuseForeignOrigins = false;
    // For servers whose routes take JSON: a POST, PUT or DELETE with a body
    // that is not declared JSON (declaresJsonBody, Origin.hpp) is answered
    // 415 before a route sees it. Browsers send form and text bodies of
    // other sites' pages without asking; this holds also where a browser
    // sends no Origin.
    bool jsonBodiesOnly = false;
};

// Certificate chain (PEM, server certificate first) and private key (PEM)
// of a TLS server.
struct TlsFiles {
    std::string certificateChainFile;
    std::string privateKeyFile;
};

}  // namespace OstrelIot::Web
