#pragma once

// The TLS side of an HTTPS server: a thread of the server's own that
// accepts its connections, does their handshakes and their records'
// encryption, and hands the plain bytes to and from a plain session on the
// service's loop over a local socket pair. A handshake's key exchange costs
// about a millisecond of CPU: on the loop, a flood of them held up every
// other client of the service (its plain HTTP server's writes among them).
// The loop still admits every connection (ServerCore's connection table);
// the thread touches nothing of the loop's and hands over by posting.
// No Beast here.

#include "ostrel/web/ServerSettings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

namespace OstrelIot::Web::detail {

// The plain session of a relayed connection, told on its loop how the TLS
// handshake ended (an error when the TLS side ended first).
class HandshakeWaiter {
public:
    virtual void onHandshake(boost::system::error_code ec) = 0;

protected:
    ~HandshakeWaiter() = default;
};

// Where a connection's handshake outcome goes: the plain session the loop
// made for it when it admitted it. Touched on the loop only; the outcome is
// posted there after the connection's admission, so it finds its session.
struct HandshakeTicket {
    std::shared_ptr<HandshakeWaiter> waiter;
};

class TlsRelay;

class TlsTerminator {
public:
    // Runs on the loop for every accepted connection, in the order they
    // came: the client's address, the loop's end of the socket pair (a
    // descriptor it then owns), and the ticket for its session.
    using Admit = std::function<void(boost::asio::ip::tcp::endpoint const& remote, int plainEnd,
                                     std::shared_ptr<HandshakeTicket> ticket)>;

    // Loads the certificate chain and key; throws as makeTlsContext does.
    // At most `mostUnadmitted` accepted connections wait for the loop's
    // admission: past it, the thread stops accepting until the loop has
    // caught up (a loop held up long leaves new clients in the backlog, not
    // in this process).
    TlsTerminator(TlsFiles const& files, std::chrono::milliseconds handshakeTimeout, std::string logName,
                  boost::asio::any_io_executor loop, std::size_t mostUnadmitted);
    ~TlsTerminator();
    TlsTerminator(TlsTerminator const&) = delete;
    TlsTerminator& operator=(TlsTerminator const&) = delete;

    // Takes over the bound and listening socket and starts the thread,
    // which accepts from it.
    void listen(boost::asio::ip::tcp const& protocol, int listening, Admit admit);
    // On the loop, once per connection handed to Admit.
    void admitted();

    // Closes the listening socket and every connection, and lets the thread
    // end. Callable from any thread and more than once.
    void stop();
    // Waits for the thread's end, then ends on the calling thread what was
    // left. Never called on the thread itself.
    void join();

private:
    friend class TlsRelay;
    void accept();
    void acceptLater();
    void add(std::shared_ptr<TlsRelay> const& relay);
    void forget(TlsRelay const* relay);

    boost::asio::ssl::context tls;
    std::chrono::milliseconds const handshakeTimeout;
    std::string const logName;
    boost::asio::any_io_executor const loop;
    std::size_t const mostUnadmitted;
    boost::asio::io_context ioContext{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer acceptRetry;
    Admit admit;
    std::thread thread;
    // Connections accepted and not yet admitted by the loop.
    std::atomic<std::size_t> unadmitted{0};
    // The open connections and whether the server stopped: on the thread
    // only (or after it ended).
    std::unordered_map<TlsRelay const*, std::weak_ptr<TlsRelay>> relays;
    bool stopped = false;
};

}  // namespace OstrelIot::Web::detail
