#pragma once

// Definitions of Server<Transport>, included once per transport by the
// source that instantiates it.

#include "detail/Beast.hpp"
#include "detail/HttpSession.hpp"
#include "ostrel/web/NoRoute.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cerrno>

#include <sys/socket.h>

namespace OstrelIot::Web {

namespace detail {

template <class Transport>
using StreamOf = std::conditional_t<std::is_same_v<Transport, Tls>, TlsStream, TcpStream>;

// A new TLS connection until its handshake begins: its socket alone,
// without the TLS state and buffers (some 70 KB) that its session begins
// with, until its client's first bytes came and passed
// CoreBase::admitsTlsStart, within handshakeTimeout.
class HandshakeWait final : public Closable, public std::enable_shared_from_this<HandshakeWait> {
public:
    HandshakeWait(std::shared_ptr<ServerCore<Tls>> core, TcpStream&& tcp, Peer peer, std::shared_ptr<void const> place)
        : core(std::move(core)),
          tcp(std::move(tcp)),
          peer(std::move(peer)),
          place(std::move(place)),
          end(this->core->context),
          pause(this->core->context) {}

    ~HandshakeWait() override { core->untrack(id); }

    void wait() {
        id = core->track(weak_from_this());
        until = std::chrono::steady_clock::now() + core->settings.handshakeTimeout;
        end.expires_at(*until);
        end.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && self->until) self->abort();
        });
        awaitBytes();
    }

    void abort() override {
        until.reset();
        end.cancel();
        pause.cancel();
        tcp.close();
    }

    std::optional<std::chrono::steady_clock::time_point> waitsForClientUntil() const override { return until; }

    void closeForRoom() override {
        place.reset();
        abort();
    }

private:
    // A client's first bytes come whole in one packet; one that sends them a
    // few at a time is looked at again after a pause, not at every byte.
    static constexpr std::chrono::milliseconds lookAgain{50};

    void awaitBytes() {
        tcp.socket().async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (!ec && self->until) self->look();
        });
    }

    void look() {
        std::array<char, CoreBase::TLS_START_BYTES> head{};
        auto const got = ::recv(tcp.socket().native_handle(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return awaitBytes();
        if (got <= 0) return abort();
        std::string_view const start(head.data(), static_cast<std::size_t>(got));
        if (start.size() < head.size() && start.starts_with('\x16')) {
            pause.expires_after(lookAgain);
            pause.async_wait([self = shared_from_this()](error_code ec) {
                if (!ec && self->until) self->awaitBytes();
            });
            return;
        }
        if (!core->admitsTlsStart(start, peer.address)) return abort();
        begin();
    }

    void begin() {
        core->untrack(id);
        id = 0;
        until.reset();
        end.cancel();
        std::make_shared<HttpSession<TlsStream>>(core, TlsStream(std::move(tcp), core->tls), std::move(peer),
                                                 std::move(place))
            ->run();
    }

    std::shared_ptr<ServerCore<Tls>> core;
    TcpStream tcp;
    Peer peer;
    std::shared_ptr<void const> place;
    asio::steady_timer end;
    asio::steady_timer pause;
    std::uint64_t id = 0;
    // Set while it waits; the end of its wait.
    std::optional<std::chrono::steady_clock::time_point> until;
};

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
        auto place = core->admitConnection(peer.group);
        if (!place) {
            socket.close(ignored);
            return accept(core);
        }
        // Small JSON answers would otherwise wait for the peer's delayed ACK.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        closeOnExec(socket.native_handle());
        TcpStream tcp(std::move(socket));
        if constexpr (std::is_same_v<Transport, Tls>) {
            std::make_shared<HandshakeWait>(core, std::move(tcp), std::move(peer), std::move(place))->wait();
        } else {
            std::make_shared<HttpSession<TcpStream>>(core, std::move(tcp), std::move(peer), std::move(place))->run();
        }
        accept(core);
    });
}

}  // namespace detail

template <class Transport>
Server<Transport>::Server(boost::asio::io_context& context, ServerSettings settings, TlsFiles const& tls)
    : core(std::make_shared<detail::ServerCore<Transport>>(context, std::move(settings), tls)) {
    for (auto method : {"GET", "POST", "PUT", "DELETE"}) core->router.setDefault(method, answerNoRoute);
}

template <class Transport>
Server<Transport>::~Server() {
    stop();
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
