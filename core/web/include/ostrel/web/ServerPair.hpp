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
// on the service's event loop, started and stopped as one. Each transport
// stands on its own: a server that cannot be built (its certificate chain
// or key) or cannot listen (a port another program holds) is left out and
// reported (failures()), and the other runs; the owner's log says which
// one failed and why.
//
// Build the pair, install the handler set on each server (forEach), then
// start it.
class ServerPair {
public:
    // Builds the server of each enabled transport; the HTTPS one loads its
    // files here. Nothing listens yet. A server that cannot be built is left
    // out (null) and reported.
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

    // Listens on HTTP, then on HTTPS, on every local address. A server that
    // cannot bind is stopped and reported; start does not throw.
    void start();
    // Closes both servers' listening sockets and connections; no handler runs
    // afterwards. Callable from any thread and more than once.
    void stop();

    // The bound ports; 0 for a transport that is not enabled or not started.
    std::uint16_t httpPort() const;
    std::uint16_t httpsPort() const;

    // The transports that could not start, in the order they failed (an
    // HTTPS build failure comes first).
    std::vector<ServerPairError> const& failures() const { return startFailures; }

private:
    ServerPairSettings settings;
    std::vector<ServerPairError> startFailures;
    std::unique_ptr<HttpServer> httpServer;
    std::unique_ptr<HttpsServer> httpsServer;
};

// A web service's start: builds the pair into `pair`, installs the
// service's handlers on each server (HTTP first), starts it and logs the
// ports bound, and for each transport that could not start, which and why
// (logCouldNotStart); the others run. False when no enabled transport
// started (the pair has stopped: no handler runs any more, but handlers
// already posted to the loop may still be queued, so the owner destroys
// `pair` and its handlers only once the loop has stopped).
bool startServerPair(std::string_view service, boost::asio::io_context& context, ServerPairSettings const& settings,
                     std::unique_ptr<ServerPair>& pair, std::function<void(HttpServer&)> const& installHttp,
                     std::function<void(HttpsServer&)> const& installHttps);

// The line of a server that could not start, the same for every server of
// the process: "<service>: Couldn't start <kind> server on port <N>.
// Error: <reason>" ("bind: Address already in use" for a port another
// program holds). `kind`: "http", "https", or what the server serves.
void logCouldNotStart(std::string_view service, std::string_view kind, std::uint16_t port, std::string_view reason);

}  // namespace OstrelIot::Web
