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
    // Time for the TLS handshake, and for the websocket handshake and close.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(5);
    // Largest request body; a larger one is answered 413 and the connection
    // closed. Project uploads and record exports stay far below it.
    std::size_t bodyLimit = 64 * 1024 * 1024;
    // Largest request header; a larger one closes the connection.
    std::size_t headerLimit = 64 * 1024;
    // Largest message a websocket client may send.
    std::size_t websocketMessageLimit = 16 * 1024 * 1024;
    // Messages waiting to be written on one websocket. A client that stops
    // reading would otherwise grow the server's memory without bound; at the
    // limit its connection is closed.
    std::size_t websocketQueueLimit = 4096;
};

// Certificate chain (PEM, server certificate first) and private key (PEM)
// of a TLS server.
struct TlsFiles {
    std::string certificateChainFile;
    std::string privateKeyFile;
};

}  // namespace OstrelIot::Web
