#pragma once

#include "ostrel/web/Router.hpp"
#include "ostrel/web/ServerSettings.hpp"
#include "ostrel/web/Websocket.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace OstrelIot::Web {

// Transports of a server: plain TCP, and TLS over TCP.
struct Tcp {};
struct Tls {};

namespace detail {
template <class Transport>
struct ServerCore;
}

// An HTTP server with websockets on the same port, running on the event loop
// it is given (the owning service's loop); it starts no threads. Every
// request that carries an "Upgrade" header goes to the websocket endpoints,
// every other one to the route table. Routes and endpoints are set up before
// start; handlers and websocket callbacks run on the event loop.
template <class Transport>
class Server {
public:
    // The TLS server loads its certificate chain and key here and throws when
    // it cannot ("use_certificate_chain_file: ...", "use_private_key_file: ...");
    // the plain server ignores the files.
    explicit Server(boost::asio::io_context& context, ServerSettings settings = {}, TlsFiles const& tls = {});
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // GET, POST, PUT and DELETE without a route start out answered 404
    // without body; a server replaces those defaults it serves otherwise.
    Router& routes();
    WebsocketRouter& websockets();

    // Binds the address (text form, IPv4 or IPv6), or every local address
    // when it is empty (IPv6 dual stack, IPv4 where there is no IPv6), on
    // the calling thread and starts accepting on the event loop. Port 0
    // takes a port the system chooses. Returns the bound port; a port that
    // cannot be bound throws ("bind: Address already in use").
    std::uint16_t start(std::uint16_t port, std::string const& address = {});
    // The bound port; 0 before start.
    std::uint16_t port() const;
    // Bytes waiting on the server's websockets together, as its budget
    // counts them (ServerSettings::websocketQueueBudget). Exact on the
    // event loop only.
    std::size_t websocketWaitingBytes() const;
    // Answer body bytes handed to the server's connections and not yet
    // written, as its budget counts them (ServerSettings::answerBudget).
    // Exact on the event loop only.
    std::size_t answerWaitingBytes() const;

    // Closes the listening socket and every connection, websockets included.
    // No handler or websocket callback runs afterwards. Callable from any
    // thread and more than once; the destructor calls it.
    void stop();

private:
    std::shared_ptr<detail::ServerCore<Transport>> core;
};

using HttpServer = Server<Tcp>;
using HttpsServer = Server<Tls>;

extern template class Server<Tcp>;
extern template class Server<Tls>;

}  // namespace OstrelIot::Web
