#pragma once

#include "ostrel/web/Server.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace OstrelIot::Web {

// What the pair does when one transport cannot start.
enum class StartPolicy {
    // Both or neither: with a wrong certificate or a taken port the service
    // is reachable on neither transport until the setting is mended, rather
    // than silently on one of them.
    AllOrNothing,
    // Each transport on its own: a server that cannot be built or cannot
    // listen is left out and reported (ServerPair::failures()), the other
    // runs. For a server that must stay reachable, such as the host's own
    // management server, whose HTTPS often waits for a certificate.
    EachOnItsOwn,
};

// The transports a web service offers and where.
struct ServerPairSettings {
    bool httpEnabled = true;
    std::uint16_t httpPort = 0;
    bool httpsEnabled = false;
    std::uint16_t httpsPort = 0;
    // The HTTPS server's certificate chain and key; the HTTP server ignores them.
    TlsFiles tls;
    ServerSettings server;
    StartPolicy policy = StartPolicy::AllOrNothing;
};

// A server of the pair that could not be built or could not listen: which
// one ("http" or "https"), on which configured port and at which step, for
// the owner's log.
class ServerPairError : public std::runtime_error {
public:
    enum class Step {
        Build,   // the HTTPS server's certificate chain or key
        Listen,  // binding or listening on the port
    };
    ServerPairError(char const* protocol, std::uint16_t port, std::string const& reason, Step step = Step::Listen)
        : std::runtime_error(reason), protocolName(protocol), configuredPort(port), failedStep(step) {}
    char const* protocol() const { return protocolName; }
    std::uint16_t port() const { return configuredPort; }
    Step step() const { return failedStep; }

private:
    char const* protocolName;
    std::uint16_t configuredPort;
    Step failedStep;
};

// The plain HTTP server and the optional HTTPS server of one web service,
// on the service's event loop, started and stopped as one, by the settings'
// start policy (all or nothing unless said otherwise).
//
// Build the pair, install the handler set on each server (forEach), then
// start it.
class ServerPair {
public:
    // Builds the server of each enabled transport; the HTTPS one loads its
    // files here. Nothing listens yet. Throws ServerPairError; each on its
    // own, a server that cannot be built is left out (null) instead.
    ServerPair(boost::asio::io_context& context, ServerPairSettings const& settings);
    ~ServerPair();
    ServerPair(ServerPair const&) = delete;
    ServerPair& operator=(ServerPair const&) = delete;

    // The server of each transport, null when it is not enabled.
    HttpServer* http() { return httpServer.get(); }
    HttpsServer* https() { return httpsServer.get(); }
    bool empty() const { return !httpServer && !httpsServer; }

    // fn(server) for each enabled server, HTTP first.
    template <class Fn>
    void forEach(Fn&& fn) {
        if (httpServer) fn(*httpServer);
        if (httpsServer) fn(*httpsServer);
    }

    // Listens on HTTP, then on HTTPS, on every local address. All or
    // nothing: when one cannot bind, the one already listening is stopped
    // before the ServerPairError leaves, and no handler runs afterwards.
    // Each on its own: a server that cannot bind is stopped and reported,
    // and start does not throw.
    void start();
    // Closes both servers' listening sockets and connections; no handler runs
    // afterwards. Callable from any thread and more than once.
    void stop();

    // The bound ports; 0 for a transport that is not enabled or not started.
    std::uint16_t httpPort() const;
    std::uint16_t httpsPort() const;

    // Each on its own: the transports that could not start, in the order
    // they failed (an HTTPS build failure comes first).
    std::vector<ServerPairError> const& failures() const { return startFailures; }

private:
    // All or nothing: stops the pair and throws. Each on its own: stops the
    // server and keeps the failure.
    template <class Server>
    void failed(Server& server, ServerPairError error);

    ServerPairSettings settings;
    std::vector<ServerPairError> startFailures;
    std::unique_ptr<HttpServer> httpServer;
    std::unique_ptr<HttpsServer> httpsServer;
};

// A service's all-or-nothing start: builds the pair into `pair`, installs
// the service's handlers on each server (HTTP first), starts it and logs
// the ports bound, or which transport could not start and why. False when
// it failed (the pair has stopped: no handler runs any more, but handlers
// already posted to the loop may still be queued, so the owner destroys
// `pair` and its handlers only once the loop has stopped).
bool startServerPair(std::string_view service, boost::asio::io_context& context, ServerPairSettings const& settings,
                     std::unique_ptr<ServerPair>& pair, std::function<void(HttpServer&)> const& installHttp,
                     std::function<void(HttpsServer&)> const& installHttps);

}  // namespace OstrelIot::Web
