#include "detail/TlsTerminator.hpp"

#include "detail/ServerCore.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <spdlog/spdlog.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace OstrelIot::Web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;

namespace {

// A descriptor owned until it is taken: a job posted to another thread may
// be dropped unrun by a context that ends.
struct Descriptor {
    explicit Descriptor(int d) : value(d) {}
    Descriptor(Descriptor&& other) noexcept : value(std::exchange(other.value, -1)) {}
    Descriptor(Descriptor const&) = delete;
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
    int value;
};

}  // namespace

// One HTTPS connection: its handshake, then the client's records decrypted
// into the socket pair and the plain session's bytes encrypted out, each
// way one read or write at a time, so that a side that does not take its
// bytes holds the other up (what waits is this relay's buffer and the
// pair's small socket buffers).
//
// How the plain session's end of the pair ends tells how the connection
// ends: a shutdown of its sending side (an answer given with "close", a
// refusal, a websocket's close) is passed on as TLS's close_notify, after
// what it sent; closing it without (a deadline, a stop, a room made for a
// newcomer, a websocket that does not read) closes the client's connection
// at once, as the plain session would close it itself. The two are told
// apart by the pair's hang-up, which only a close gives while this side
// has not shut its own sending side.
class TlsRelay : public std::enable_shared_from_this<TlsRelay> {
public:
    TlsRelay(TlsTerminator& owner, asio::ip::tcp::socket client, int plainEnd, std::shared_ptr<HandshakeTicket> ticket)
        : owner(owner),
          tls(beast::tcp_stream(std::move(client)), owner.tls),
          plain(owner.ioContext),
          ticket(std::move(ticket)) {
        error_code ec;
        plain.assign(asio::local::stream_protocol(), plainEnd, ec);
        if (ec) ::close(plainEnd);
    }

    // The handshake's outcome goes to the loop whatever happens here: a
    // session waiting for it ends there, among its server's connections.
    ~TlsRelay() {
        handBack(asio::error::operation_aborted);
        owner.forget(this);
    }

    void start() {
        owner.add(shared_from_this());
        if (owner.stopped || !plain.is_open()) return close();
        watchPlain();
        lowest().expires_after(owner.handshakeTimeout);
        tls.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](error_code ec) { self->onHandshake(ec); });
    }

    void close() {
        if (closed) return;
        closed = true;
        error_code ignored;
        lowest().close();
        plain.close(ignored);
        handBack(asio::error::operation_aborted);
        owner.forget(this);
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(tls); }

    void handBack(error_code ec) {
        if (!ticket) return;
        asio::post(owner.loop, [ticket = std::move(ticket), ec] {
            if (auto const waiter = std::move(ticket->waiter)) waiter->onHandshake(ec);
        });
    }

    void onHandshake(error_code ec) {
        if (closed) return;
        handBack(ec);
        if (ec) return close();
        lowest().expires_never();
        buffers = std::make_unique<Buffers>();
        readClient();
        readPlain();
    }

    void readClient() {
        clientReading = true;
        tls.async_read_some(asio::buffer(buffers->fromClient),
                            [self = shared_from_this()](error_code ec, std::size_t bytes) {
                                self->clientReading = false;
                                if (self->closed) return;
                                if (self->plainEnded) return self->shutdownTls();
                                if (ec) return self->endOfClient();
                                asio::async_write(self->plain, asio::buffer(self->buffers->fromClient.data(), bytes),
                                                  [self](error_code ec, std::size_t) {
                                                      if (self->closed) return;
                                                      if (ec) return self->close();
                                                      if (self->plainEnded) return self->shutdownTls();
                                                      self->readClient();
                                                  });
                            });
    }

    // The client sent its last bytes (or its connection broke): the plain
    // session reads the end of its stream, and may still answer.
    void endOfClient() {
        clientEnded = true;
        error_code ignored;
        plain.shutdown(asio::socket_base::shutdown_send, ignored);
    }

    void readPlain() {
        plain.async_read_some(asio::buffer(buffers->toClient),
                              [self = shared_from_this()](error_code ec, std::size_t bytes) {
                                  if (self->closed) return;
                                  if (ec == asio::error::eof) return self->onPlainEnd();
                                  if (ec) return self->close();
                                  asio::async_write(self->tls, asio::buffer(self->buffers->toClient.data(), bytes),
                                                    [self](error_code ec, std::size_t) {
                                                        if (self->closed) return;
                                                        if (ec) return self->close();
                                                        self->readPlain();
                                                    });
                              });
    }

    // Everything the plain session sent has been written: the close_notify
    // follows once the client's read, if any, has ended.
    void onPlainEnd() {
        plainEnded = true;
        if (clientReading) {
            error_code ignored;
            lowest().socket().cancel(ignored);
            return;
        }
        if (clientEnded) shutdownTls();
        // Otherwise the write into the pair under way goes on to it.
    }

    // Within the handshake's time, as the plain session's own shutdown was.
    void shutdownTls() {
        lowest().expires_after(owner.handshakeTimeout);
        tls.async_shutdown([self = shared_from_this()](error_code) { self->close(); });
    }

    void watchPlain() {
        plain.async_wait(asio::socket_base::wait_error,
                         [self = shared_from_this()](error_code ec) { self->onPlainGone(ec); });
    }

    void onPlainGone(error_code ec) {
        if (ec == asio::error::operation_aborted || closed) return;
        // A wait may end without cause: Asio hands the reactor state of a
        // socket closed here to the next one, with the readiness the closed
        // one had left. Only the hang-up itself counts.
        pollfd state{plain.native_handle(), 0, 0};
        if (::poll(&state, 1, 0) != 1 || (state.revents & (POLLHUP | POLLERR)) == 0) return watchPlain();
        if (!clientEnded) return close();
        // Both sides have shut their sending side: what the plain session
        // sent last may still be on its way, within the handshake's time.
        lowest().expires_after(owner.handshakeTimeout);
    }

    // A client's records are at most 16 KiB; a connection in its handshake
    // holds none of these.
    struct Buffers {
        std::array<char, 8 * 1024> fromClient;
        std::array<char, 16 * 1024> toClient;
    };

    TlsTerminator& owner;
    beast::ssl_stream<beast::tcp_stream> tls;
    asio::local::stream_protocol::socket plain;
    std::shared_ptr<HandshakeTicket> ticket;
    std::unique_ptr<Buffers> buffers;
    bool clientReading = false;
    bool clientEnded = false;
    bool plainEnded = false;
    bool closed = false;
};

// Beside the relay's buffers, what the pair holds per direction (the kernel
// doubles it): a client that does not read holds up the plain session
// after this much, and the answer budget counts what waits in the process.
constexpr int PAIR_BUFFER_BYTES = 32 * 1024;

TlsTerminator::TlsTerminator(TlsFiles const& files, std::chrono::milliseconds timeout, std::string name,
                             asio::any_io_executor loopExecutor, std::size_t most)
    : tls(makeTlsContext(files)),
      handshakeTimeout(timeout),
      logName(std::move(name)),
      loop(std::move(loopExecutor)),
      mostUnadmitted(std::max<std::size_t>(most, 1)),
      guard(ioContext.get_executor()),
      acceptor(ioContext),
      acceptRetry(ioContext) {}

TlsTerminator::~TlsTerminator() {
    stop();
    join();
}

void TlsTerminator::listen(asio::ip::tcp const& protocol, int listening, Admit admitOnLoop) {
    admit = std::move(admitOnLoop);
    acceptor.assign(protocol, listening);
    asio::post(ioContext, [this] { accept(); });
    thread = std::thread([this] { ioContext.run(); });
}

void TlsTerminator::accept() {
    if (stopped) return;
    acceptor.async_accept([this](error_code ec, asio::ip::tcp::socket client) {
        if (ec == asio::error::operation_aborted || stopped) return;
        if (ec) {
            // Out of file descriptors and the like: try again a little later
            // instead of spinning or giving up on the port.
            spdlog::warn("{}: accept: {}", logName, ec.message());
            return acceptLater();
        }
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            spdlog::warn("{}: accept: no socket pair for a TLS connection: {}", logName, std::strerror(errno));
            return acceptLater();
        }
        for (int end : ends) ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &PAIR_BUFFER_BYTES, sizeof PAIR_BUFFER_BYTES);
        error_code ignored;
        // Small JSON answers would otherwise wait for the peer's delayed ACK.
        client.set_option(asio::ip::tcp::no_delay(true), ignored);
        closeOnExec(client.native_handle());
        auto const remote = client.remote_endpoint(ignored);
        auto ticket = std::make_shared<HandshakeTicket>();
        // The admission is posted before anything of the relay can post
        // the handshake's outcome, which must find it done.
        // The job holds no part of this thread's: it may run after the server ended.
        asio::post(loop, [admit = admit, remote, end = Descriptor(ends[0]), ticket]() mutable {
            admit(remote, std::exchange(end.value, -1), std::move(ticket));
        });
        std::make_shared<TlsRelay>(*this, std::move(client), ends[1], std::move(ticket))->start();
        if (unadmitted.fetch_add(1) + 1 >= mostUnadmitted) return;
        accept();
    });
}

void TlsTerminator::acceptLater() {
    acceptRetry.expires_after(std::chrono::milliseconds(100));
    acceptRetry.async_wait([this](error_code ec) {
        if (!ec) accept();
    });
}

void TlsTerminator::admitted() {
    if (unadmitted.fetch_sub(1) == mostUnadmitted) asio::post(ioContext, [this] { accept(); });
}

void TlsTerminator::stop() {
    asio::post(ioContext, [this] {
        if (stopped) return;
        stopped = true;
        error_code ignored;
        acceptor.close(ignored);
        acceptRetry.cancel();
        std::vector<std::shared_ptr<TlsRelay>> open;
        open.reserve(relays.size());
        for (auto const& [key, weak] : relays) {
            if (auto relay = weak.lock()) open.push_back(std::move(relay));
        }
        for (auto const& relay : open) relay->close();
        guard.reset();
    });
}

void TlsTerminator::join() {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    // What the stop left (a stop before the thread began, a relay's
    // closing): ended here.
    ioContext.restart();
    ioContext.run();
}

void TlsTerminator::add(std::shared_ptr<TlsRelay> const& relay) { relays.emplace(relay.get(), relay); }

void TlsTerminator::forget(TlsRelay const* relay) { relays.erase(relay); }

}  // namespace OstrelIot::Web::detail
