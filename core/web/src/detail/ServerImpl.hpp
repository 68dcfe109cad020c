#pragma once

// Definitions of Server<Transport>, included once per transport by the
// source that instantiates it.

#include "detail/Beast.hpp"
#include "detail/HttpSession.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

namespace OstrelIot::Web {

namespace detail {

// An HTTPS connection the TLS thread accepted, admitted on the loop as a
// plain one is (when refused, the pair's end closes and the TLS thread
// closes the connection at once), its session on the loop's end of the
// socket pair, tracked from now on as a connection waiting for its client's
// handshake.
inline void admitTls(std::shared_ptr<ServerCore<Tls>> const& core, Peer peer, int plainEnd,
                     std::shared_ptr<HandshakeTicket> const& ticket) {
    core->terminator.admitted();
    // The loop's end as a TCP socket, so that the plain session and its
    // websocket are the very ones of the plain server: a local stream
    // socket reads, writes, shuts down and closes as one. The session has
    // its peer from the TCP connection, not from the pair.
    asio::ip::tcp::socket plain(core->context);
    error_code ec;
    plain.assign(asio::ip::tcp::v6(), plainEnd, ec);
    if (ec) {
        ::close(plainEnd);
        return;
    }
    if (core->stopped) return;
    auto place = core->admitConnection(peer.address);
    if (!place) return;
    auto session =
        std::make_shared<HttpSession<TcpStream>>(core, TcpStream(std::move(plain)), std::move(peer), std::move(place));
    session->awaitHandshake();
    ticket->waiter = std::move(session);
}

template <class Transport>
void accept(std::shared_ptr<ServerCore<Transport>> const& core) {
    core->acceptor.async_accept([core](error_code ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || core->stopped) return;
        if (ec) {
            // Out of file descriptors and the like: try again a little later
            // instead of spinning or giving up on the port.
            spdlog::warn("{}: accept: {}", core->settings.logName, ec.message());
            core->acceptRetry.expires_after(std::chrono::milliseconds(100));
            core->acceptRetry.async_wait([core](error_code waitError) {
                if (!waitError && !core->stopped) accept(core);
            });
            return;
        }
        error_code ignored;
        auto peer = peerOf(socket);
        auto place = core->admitConnection(peer.address);
        if (!place) {
            socket.close(ignored);
            return accept(core);
        }
        // Small JSON answers would otherwise wait for the peer's delayed ACK.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        closeOnExec(socket.native_handle());
        std::make_shared<HttpSession<TcpStream>>(core, TcpStream(std::move(socket)), std::move(peer), std::move(place))
            ->run();
        accept(core);
    });
}

inline void answerNotFound(Request const&, Response& response) { response.status = 404; }

}  // namespace detail

template <class Transport>
Server<Transport>::Server(boost::asio::io_context& context, ServerSettings settings, TlsFiles const& tls)
    : core(std::make_shared<detail::ServerCore<Transport>>(context, std::move(settings), tls)) {
    for (auto method : {"GET", "POST", "PUT", "DELETE"}) core->router.setDefault(method, detail::answerNotFound);
}

template <class Transport>
Server<Transport>::~Server() {
    stop();
    // The TLS thread ends with its server: nothing it ran outlives it.
    if constexpr (std::is_same_v<Transport, Tls>) core->terminator.join();
}

template <class Transport>
Router& Server<Transport>::routes() {
    return core->router;
}

template <class Transport>
WebsocketRouter& Server<Transport>::websockets() {
    return core->websockets;
}

template <class Transport>
std::uint16_t Server<Transport>::start(std::uint16_t port, std::string const& address) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    auto& acceptor = core->acceptor;
    tcp::endpoint endpoint(tcp::v6(), port);
    if (!address.empty()) {
        endpoint = tcp::endpoint(asio::ip::make_address(address), port);
        acceptor.open(endpoint.protocol());
    } else {
        boost::system::error_code ec;
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            // A system without IPv6.
            boost::system::error_code ignored;
            acceptor.close(ignored);
            endpoint = tcp::endpoint(tcp::v4(), port);
            acceptor.open(tcp::v4());
        }
    }
    detail::closeOnExec(acceptor.native_handle());
    try {
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (...) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        throw;
    }
    core->port = acceptor.local_endpoint().port();
    if constexpr (std::is_same_v<Transport, Tls>) {
        // The TLS thread accepts; the loop admits what it hands over.
        auto const protocol = acceptor.local_endpoint().protocol();
        std::weak_ptr<detail::ServerCore<Tls>> weak = core;
        core->terminator.listen(
            protocol, acceptor.release(),
            [weak](asio::ip::tcp::endpoint const& remote, int plainEnd,
                   std::shared_ptr<detail::HandshakeTicket> ticket) {
                auto const core = weak.lock();
                if (!core) {
                    ::close(plainEnd);
                    return;
                }
                detail::admitTls(core, {detail::addressText(remote.address()), remote.port()}, plainEnd, ticket);
            });
        return core->port;
    }
    asio::post(core->context, [core = core] {
        if (!core->stopped) detail::accept(core);
    });
    return core->port;
}

template <class Transport>
std::uint16_t Server<Transport>::port() const {
    return core->port;
}

template <class Transport>
std::size_t Server<Transport>::websocketWaitingBytes() const {
    return core->websocketWaitingBytes();
}

template <class Transport>
std::size_t Server<Transport>::answerWaitingBytes() const {
    return core->answerWaitingBytes();
}

template <class Transport>
void Server<Transport>::stop() {
    if (core->stopped.exchange(true)) return;
    if constexpr (std::is_same_v<Transport, Tls>) core->terminator.stop();
    auto shutdown = [core = core] {
        boost::system::error_code ignored;
        core->acceptor.close(ignored);
        core->acceptRetry.cancel();
        core->closeAll();
    };
    // The acceptor and the connections belong to the event loop's thread;
    // a loop that no longer runs cannot race with us.
    if (core->onLoopThread() || core->context.stopped()) {
        shutdown();
    } else {
        boost::asio::post(core->context, std::move(shutdown));
    }
}

}  // namespace OstrelIot::Web
