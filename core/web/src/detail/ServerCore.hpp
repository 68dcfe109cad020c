#pragma once

// Shared state of one server: what its listener and every connection of it
// need. Private to the web layer; no Beast here.

#include "ostrel/core/LogText.hpp"
#include "ostrel/web/Router.hpp"
#include "ostrel/web/Server.hpp"
#include "ostrel/web/ServerSettings.hpp"
#include "ostrel/web/Websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace OstrelIot::Web::detail {

// A connection that the server ends when it stops.
class Closable {
public:
    virtual ~Closable() = default;
    virtual void abort() = 0;
};

struct Peer {
    std::string address;
    std::uint16_t port = 0;
};

// The peer of an accepted socket; IPv4 peers of the dual-stack listener come
// as "::ffff:a.b.c.d" and are given in dotted-decimal form.
Peer peerOf(boost::asio::ip::tcp::socket const& socket);
std::string addressText(boost::asio::ip::address const& address);

boost::asio::ssl::context makeTlsContext(TlsFiles const& files);

// Keeps a socket out of programs the process starts (asio does not open its
// sockets close-on-exec); otherwise a child would keep a stopped server's
// port open.
void closeOnExec(int descriptor);

struct CoreBase {
    CoreBase(boost::asio::io_context& context, ServerSettings settings);
    virtual ~CoreBase() = default;

    boost::asio::io_context& context;
    ServerSettings const settings;
    Router router;
    WebsocketRouter websockets;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer acceptRetry;
    std::atomic<std::uint16_t> port{0};
    // Set at once by stop(), from any thread: no handler runs afterwards.
    std::atomic<bool> stopped{false};

    // The open connections and their peers' addresses, touched on the event
    // loop only.
    std::uint64_t track(std::weak_ptr<Closable> connection, std::string const& address);
    void untrack(std::uint64_t id);
    void closeAll();
    // False when the server holds its most connections, or its most from
    // that address: the new one is to be closed at once. Logs the first
    // refusal of a burst.
    bool admitConnection(std::string const& address);

    // Request body bytes held by all connections (event loop only). A
    // connection asks for the bytes its body takes before it reads on, and
    // gives them back once the request is handled.
    bool holdBodyBytes(std::size_t bytes);
    void releaseBodyBytes(std::size_t bytes);

    bool onLoopThread() const;

    // A handler's failure: "{logName}: {what} {path} failed: {error}", the
    // path quoted and both cut (a client chooses them), at most ten such
    // lines a minute.
    void warnFailure(std::string_view what, std::string_view path, char const* error);

    // The status a request is refused with by the server's origin and body
    // rules (ServerSettings), before any route or websocket endpoint sees
    // it; 0 when it goes on. Refusals are logged, a burst once.
    unsigned screen(Request const& request);

private:
    void reportScreened(Request const& request, unsigned status);

    // Refusals of one kind, reported once per burst.
    struct Refusals {
        std::size_t sinceReport = 0;
        std::chrono::steady_clock::time_point lastReport{};
        bool before = false;
        // Whether this refusal is to be reported; then `sinceReport` holds
        // the count to report, reset by the next refusal.
        bool count();
    };
    struct Tracked {
        std::weak_ptr<Closable> connection;
        std::string address;
    };
    std::uint64_t nextId = 0;
    std::unordered_map<std::uint64_t, Tracked> connections;
    std::unordered_map<std::string, std::size_t> perAddress;
    std::size_t bodyBytes = 0;
    Refusals refused;
    Refusals refusedFromAddress;
    Refusals screened;
    LogRepeatLimiter failures;
};

}  // namespace OstrelIot::Web::detail

namespace OstrelIot::Web::detail {

template <>
struct ServerCore<Tcp> : CoreBase {
    ServerCore(boost::asio::io_context& context, ServerSettings settings, TlsFiles const&)
        : CoreBase(context, std::move(settings)) {}
};

template <>
struct ServerCore<Tls> : CoreBase {
    ServerCore(boost::asio::io_context& context, ServerSettings settings, TlsFiles const& files)
        : CoreBase(context, std::move(settings)), tls(makeTlsContext(files)) {}
    boost::asio::ssl::context tls;
};

}  // namespace OstrelIot::Web::detail
