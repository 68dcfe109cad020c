/*
 * Answers HTTP or HTTPS requests with an empty 503 and closes the connection, whatever was asked.
 * start does its work on the system loop: it prepares TLS if needed, opens a Listener and records
 * the bound port in the shared port store. The Listener accepts one socket after another and hands
 * each to a Connection, which stays alive through its pending handlers until it has answered,
 * failed or timed out. The destructor closes the Listener, which ends the accept chain.
 */
#include "ostrel/host/MinimalSystemStateWebserver.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>

namespace OstrelIot::SystemService {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr char const* ANSWER = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A client that sends nothing must not keep its connection for ever.
constexpr std::chrono::seconds CONNECTION_TIMEOUT{5};

// One connection: read the request head, answer, close.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    // The arguments build the stream: a socket, plus the TLS context for HTTPS. The timer takes
    // its executor from the stream, so stream must stay declared before timer.
    template <class... Args>
    explicit Connection(Args&&... args) : stream(std::forward<Args>(args)...), timer(stream.get_executor()) {}

    // Needs a shared_ptr owner, since the handlers hold shared_from_this. The timeout is set once
    // for handshake, reading and writing together: a client that spends 3 seconds on the handshake
    // has 2 left for the rest.
    void run() {
        timer.expires_after(CONNECTION_TIMEOUT);
        timer.async_wait([self = this->shared_from_this()](boost::system::error_code const& error) {
            // Cancelling the timer also runs this handler, but with an error set, so only a real
            // expiry closes the socket. The pending operation then fails, and its handler calls
            // finish.
            if (!error) {
                boost::system::error_code ignored;
                self->socket().close(ignored);
            }
        });
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            readRequest();
        } else {
            stream.async_handshake(asio::ssl::stream_base::server,
                                   [self = this->shared_from_this()](boost::system::error_code const& error) {
                                       if (!error) {
                                           self->readRequest();
                                       } else {
                                           self->finish();
                                       }
                                   });
        }
    }

private:
    tcp::socket& socket() {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return stream;
        } else {
            return stream.next_layer();
        }
    }

    void readRequest() {
        // A head that fills the 16 KiB buffer without a blank line ends in an error, and the
        // connection closes without an answer.
        asio::async_read_until(stream, request, "\r\n\r\n",
                               [self = this->shared_from_this()](boost::system::error_code const& error, std::size_t) {
                                   if (error) {
                                       self->finish();
                                       return;
                                   }
                                   // ANSWER has static storage, so the buffer stays valid until
                                   // the write is over; the string_view leaves out the closing
                                   // zero byte.
                                   asio::async_write(self->stream, asio::buffer(std::string_view(ANSWER)),
                                                     [self](boost::system::error_code const&, std::size_t) {
                                                         self->finish();
                                                     });
                               });
    }

    // May run after the timer has closed the socket, so the errors of both socket calls are
    // ignored.
    void finish() {
        timer.cancel();
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    Stream stream;
    asio::steady_timer timer;
    asio::streambuf request{16 * 1024};
};

}  // namespace

// Lives on the "system" loop: created, used and closed only there.
class MinimalSystemStateWebserver::Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& context, std::optional<asio::ssl::context> tls)
        : acceptor(context), tls(std::move(tls)) {}

    void listen(unsigned short port) {
        boost::system::error_code error;
        // Dual-stack where the system has IPv6, else IPv4 only.
        acceptor.open(tcp::v6(), error);
        if (!error) {
            acceptor.set_option(asio::ip::v6_only(false), error);
        }
        tcp::endpoint endpoint(tcp::v6(), port);
        // Covers a failed open and a failed option alike. In the second case the acceptor is open
        // and must be closed before it can be opened for IPv4. The calls from here on throw, and
        // start catches that.
        if (error) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            acceptor.open(tcp::v4());
            endpoint = tcp::endpoint(tcp::v4(), port);
        }
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        accept();
    }

    unsigned short port() const { return acceptor.local_endpoint().port(); }

    void close() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

private:
    void accept() {
        acceptor.async_accept([self = shared_from_this()](boost::system::error_code const& error, tcp::socket socket) {
            // An accept can complete just before close while its handler is still queued; it then
            // carries no error, and only the is_open check ends the chain.
            if (error == asio::error::operation_aborted || !self->acceptor.is_open()) {
                return;
            }
            if (!error) {
                if (self->tls) {
                    std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(std::move(socket), *self->tls)->run();
                } else {
                    std::make_shared<Connection<tcp::socket>>(std::move(socket))->run();
                }
            }
            self->accept();
        });
    }

    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
};

MinimalSystemStateWebserver::MinimalSystemStateWebserver(Protocol protocol,
                                                         std::shared_ptr<WebserverPortStore> portStore,
                                                         std::shared_ptr<ServiceAsioHandler> systemLoop)
    : protocol(protocol), portStore(std::move(portStore)), systemLoop(std::move(systemLoop)) {}

MinimalSystemStateWebserver::~MinimalSystemStateWebserver() {
    if (!listener) {
        return;
    }
    // Holds its own reference to the listener. It returns true so that a false result below means
    // it did not run on the loop.
    auto const close = [listener = listener] {
        listener->close();
        return true;
    };
    // A stopped loop runs nothing any more, so the acceptor can be closed here.
    if (!systemLoop->callInContextReturn<bool>(close)) {
        close();
    }
}

void MinimalSystemStateWebserver::start(unsigned short port, std::string const& certificateFile,
                                        std::string const& keyFile, std::string const& /*passwordHash*/) {
    bool const secure = protocol == Protocol::Https;
    char const* const name = secure ? "https" : "http";
    // Failures to prepare TLS or to listen are logged, not thrown. listener is set only after
    // listen has succeeded, so such a failure leaves it and the port store as they were.
    systemLoop->callInContextReturn<bool>([&] {
        std::optional<asio::ssl::context> tls;
        try {
            if (secure) {
                tls.emplace(asio::ssl::context::tls_server);
                tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                 asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                 asio::ssl::context::no_tlsv1_1);
                tls->use_certificate_chain_file(certificateFile);
                tls->use_private_key_file(keyFile, asio::ssl::context::pem);
            }
        } catch (std::exception const& error) {
            spdlog::error("system: Couldn't start {} server. Error: {}", name, error.what());
            return false;
        }
        try {
            auto created = std::make_shared<Listener>(*systemLoop->ioContext, std::move(tls));
            created->listen(port);
            listener = std::move(created);
        } catch (std::exception const& error) {
            spdlog::error("system: Couldn't start {} server on port {}. Error: {}", name, port, error.what());
            return false;
        }
        // Asked from the acceptor rather than taken from port: with port 0 the system picks a free
        // one, and the store must hold that number.
        auto const bound = listener->port();
        (secure ? portStore->httpsPort : portStore->httpPort) = bound;
        spdlog::info("system: Started {} server on port {}", name, bound);
        return true;
    });
}

}  // namespace OstrelIot::SystemService
