#pragma once

#include "ostrel/web/Server.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace boost::asio {
class io_context;
}

namespace OstrelIot::Web {

// The transports a web service offers and where.
struct ServerPairSettings {
    bool httpEnabled = true;
    std::uint16_t httpPort = 0;
    bool httpsEnabled = false;
    std::uint16_t httpsPort = 0;
    // The HTTPS server's certificate chain and key; the HTTP server ignores them.
    TlsFiles tls;
    ServerSettings server;
};

// A server of the pair that could not be built or could not listen: which
// one ("http" or "https") and on which configured port, for the owner's log.
class ServerPairError : public std::runtime_error {
public:
    ServerPairError(char const* protocol, std::uint16_t port, std::string const& reason)
        : std::runtime_error(reason), protocol_(protocol), port_(port) {}
    char const* protocol() const { return protocol_; }
    std::uint16_t port() const { return port_; }

private:
    char const* protocol_;
    std::uint16_t port_;
};

// The plain HTTP server and the optional HTTPS server of one web service,
// on the service's event loop, started and stopped as one. All or nothing:
// with a wrong certificate or a taken port the service is reachable on
// neither transport until the setting is mended, rather than silently on
// one of them.
//
// Build the pair, install the handler set on each server (forEach), then
// start it.
class ServerPair {
public:
    // Builds the server of each enabled transport; the HTTPS one loads its
    // files here. Nothing listens yet. Throws ServerPairError.
    ServerPair(boost::asio::io_context& context, ServerPairSettings const& settings);
    ~ServerPair();
    ServerPair(ServerPair const&) = delete;
    ServerPair& operator=(ServerPair const&) = delete;

    // The server of each transport, null when it is not enabled.
    HttpServer* http() { return http_.get(); }
    HttpsServer* https() { return https_.get(); }
    bool empty() const { return !http_ && !https_; }

    // fn(server) for each enabled server, HTTP first.
    template <class Fn>
    void forEach(Fn&& fn) {
        if (http_) fn(*http_);
        if (https_) fn(*https_);
    }

    // Listens on HTTP, then on HTTPS, on every local address. When one
    // cannot bind, the one already listening is stopped before the
    // ServerPairError leaves: no handler runs afterwards.
    void start();
    // Closes both servers' listening sockets and connections; no handler runs
    // afterwards. Callable from any thread and more than once.
    void stop();

    // The bound ports; 0 for a transport that is not enabled or not started.
    std::uint16_t httpPort() const;
    std::uint16_t httpsPort() const;

private:
    ServerPairSettings settings_;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<HttpsServer> https_;
};

}  // namespace OstrelIot::Web
