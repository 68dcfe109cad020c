#pragma once

// Shared state of one server: what its listener and every connection of it
// need. Private to the web layer; no Beast here.

#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/ByteHolders.hpp"
#include "ostrel/core/ClientBudgets.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/web/Router.hpp"
#include "ostrel/web/Server.hpp"
#include "ostrel/web/ServerSettings.hpp"
#include "ostrel/web/Websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OstrelIot::Web::detail {

// A connection that the server ends when it stops.
class Closable {
public:
    virtual ~Closable() = default;
    virtual void abort() = 0;
    // When the connection's wait for its client's bytes ends (the time for
    // a handshake, a header, or a body at its least rate), while it waits
    // for them; none while its request is handled or its answer written,
    // nor for a websocket: such a connection is never closed to make room.
    virtual std::optional<std::chrono::steady_clock::time_point> waitsForClientUntil() const { return std::nullopt; }
    // Gives its place among the server's connections back at once and
    // closes the connection, for a new one.
    virtual void closeForRoom() {}
};

// A connection whose outgoing messages wait in a queue that the server's
// websocket budget counts.
class WaitingMessages {
public:
    // What waits on this connection, a shared payload in full.
    virtual std::size_t waitingBytes() const = 0;
    // The address group its bytes count under (addressGroupOf).
    virtual std::string const& waitingGroup() const = 0;
    // Its entry among the process's holders (ClientBudgets::waiting), if any.
    virtual ByteHolders::Holding const* waitingHolding() const = 0;
    // Closes the connection as one that does not read; what it held is given
    // back before this returns.
    virtual void closeForBudget(std::size_t serverBytes) = 0;

protected:
    ~WaitingMessages() = default;
};

struct Peer {
    std::string address;
    std::uint16_t port = 0;
    // What the peer's shares are counted under (addressGroupOf): the
    // address itself for IPv4, its /64 for IPv6.
    std::string group;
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

// What the guard looks at in a request's header: the fields as they came,
// without copies, so that a refusal costs no allocation.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version = 11;
    // The first Host and Origin field, and how many the header has: a
    // second one is malformed, and the reader that takes the other one
    // would see another host.
    std::optional<std::string_view> host;
    std::size_t hostFields = 0;
    std::optional<std::string_view> origin;
    std::size_t originFields = 0;
    std::optional<std::string_view> referer;
    std::optional<std::string_view> contentType;
    bool upgrade = false;
    bool hasBody = false;
    std::string_view remoteAddress;
};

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

    // The open connections, touched on the event loop only.
    std::uint64_t track(std::weak_ptr<Closable> connection, WaitingMessages* waiting = nullptr);
    void untrack(std::uint64_t id);
    void closeAll();
    // A new connection's place among the server's connections, one unit of
    // the connection budget held for its peer's address until the ticket
    // goes (the connection ends; an upgrade hands it on to the websocket).
    // None past the server's most connections, the address's share, or,
    // for an address holding more than a newcomer's room, where the room
    // kept for newcomers begins: the new connection is then to be closed at
    // once. Logs the first refusal of a burst. When every place is taken,
    // the connection whose wait for its client ends first gives its place
    // to the new one (clients that send a byte now and then from many
    // addresses would otherwise keep the server full for good); only when
    // none waits for its client is the new connection refused.
    std::shared_ptr<void const> admitConnection(std::string const& address);

    // Whether a TLS connection may begin its handshake with what its client
    // sent first (`head`, its first bytes as they came, up to
    // TLS_START_BYTES): the TLS library takes room for the length its first
    // message announces as soon as it has read that message's header, up to
    // 128 KiB, so that clients announcing the most on every connection would
    // make the process hold some 225 KB per connection. Refused, with a
    // line once per burst: a ClientHello announced longer than
    // MAX_CLIENT_HELLO_BYTES, and a first record too short to hold its
    // message's header (no client splits it). Anything else goes on to the
    // TLS library, which refuses what is no TLS.
    bool admitsTlsStart(std::string_view head, std::string const& address);
    static constexpr std::size_t TLS_START_BYTES = 9;
    // A browser's ClientHello takes one or two KiB, one with every extension
    // of today a few; a record carries at most 16 KiB.
    static constexpr std::size_t MAX_CLIENT_HELLO_BYTES = 16 * 1024;

    // Request body bytes held by all connections and by each remote
    // address (event loop only). A connection asks for what its body has
    // grown to as its bytes arrive, and gives it back once the request is
    // handled. False past the server's budget, the address's share or,
    // for an address holding more than a newcomer's room, its reserve.
    bool holdBodyBytes(std::string const& address, std::size_t bytes);
    void releaseBodyBytes(std::string const& address, std::size_t bytes);
    // A body whose room stays within this many bytes is charged to a room
    // of small bodies instead (the server's, within the process's
    // ClientBudgets::smallBodies), never to the body budget: large bodies
    // of other addresses holding that budget cannot refuse an ordinary
    // request. The same refusals past its bounds.
    std::size_t const smallBody;
    bool holdSmallBodyBytes(std::string const& address, std::size_t bytes) { return smallBodies.hold(address, bytes); }
    void releaseSmallBodyBytes(std::string const& address, std::size_t bytes) {
        smallBodies.release(address, bytes);
    }
    std::size_t smallBodyBytesHeld() const { return smallBodies.held(); }

    // Answer body bytes handed to connections and not yet written, and room
    // taken for answers that work off the loop builds (from any thread), by
    // remote address. False past the server's answer budget, the
    // address's share, or the start of the budget's reserve for an address
    // that would hold more than a newcomer's room: the answer is not to be
    // held.
    bool holdAnswerBytes(std::string const& address, std::size_t bytes) { return answers.hold(address, bytes); }
    void releaseAnswerBytes(std::string const& address, std::size_t bytes) { answers.release(address, bytes); }
    std::size_t answerWaitingBytes() const { return answers.held(); }
    std::size_t answerBytesOf(std::string const& address) const { return answers.heldBy(address); }
    ByteBudget const& answerBudget() const { return answers; }

    // Messages waiting on the server's websockets (event loop only). A
    // payload is counted once however many queues hold it: in the server's
    // budget and in the process's answer budget (ClientBudgets), there also
    // once in the share of each address group whose queues hold it
    // (ByteBudget::takeOnce, takeShare). Every byte that waits is charged:
    // a payload that finds no room makes it (makeWaitingRoom) or is not
    // queued, and false says its receiver was closed for it. Copies a
    // connection makes of its frames (at most two flushes' worth each) are
    // counted in the server's budget as they are.
    bool holdWaiting(std::string const& payload, WaitingMessages& receiver);
    void releaseWaiting(std::string const& payload, std::string const& group);
    void holdWaitingCopy(std::size_t bytes) { waitingTotal += bytes; }
    void releaseWaitingCopy(std::size_t bytes) { waitingTotal -= std::min(bytes, waitingTotal.load()); }
    std::size_t websocketWaitingBytes() const { return waitingTotal.load(std::memory_order_relaxed); }
    // Past the server's budget closes the connections with the most bytes
    // waiting until the rest fits.
    void keepWaitingWithinBudget();
    // Whether the line about a connection closed for the budget is written
    // now, and what to add to it (LogRepeatLimiter).
    std::optional<std::string> admitBudgetLine() { return budgetCloses.admit("websocket budget"); }
    // The same for an answer refused for the answer budget.
    std::optional<std::string> admitAnswerBudgetLine() { return budgetCloses.admit("answer budget"); }

    bool onLoopThread() const;

    // Whether a request of the method may change something.
    static bool changesState(std::string_view method);
    // Room taken in the answer budget for the answer of such a request
    // before its handler runs: its answer comes after the change, and the
    // budget must not refuse the answer of a change made. An ordinary
    // answer (a status, a write's echo of a number, a short JSON) fits; a
    // route whose answer may be larger takes room for it (Response::room)
    // before it acts.
    static constexpr std::size_t CHANGE_ANSWER_BYTES = 4 * 1024;

    // A handler's failure: "{logName}: {what} {path} failed: {error}", the
    // path quoted and both cut (a client chooses them), at most ten such
    // lines a minute.
    void warnFailure(std::string_view what, std::string_view path, char const* error);

    // The status a request is refused with by the server's host, origin and
    // body rules (ServerSettings), judged on its header before its body is
    // read or any route or websocket endpoint sees it; 0 when it goes on:
    // 400 for a Host, target or Origin that is malformed, or repeated, and
    // for an HTTP/1.1 request without Host; 421 for a host that is none of
    // the device's names, 403 for another site's page, 415 for a body no
    // page may send. Refusals are logged, a burst once.
    unsigned screen(RequestHead const& head);
    // Why a request screen() refused with that status was refused, as the
    // answer's text: no more than its kind, the log line has the fields.
    static std::string_view reasonOf(unsigned status);

    // Whether the name (of a request's Authority) is one of the device's.
    bool isOwnHostName(std::string_view name);

private:
    // Why screen refuses a request.
    enum class Fault {
        RepeatedField,
        NoHost,
        MalformedHost,
        MalformedTarget,
        OtherHost,
        MalformedOrigin,
        OtherSite,
        NotJson,
    };
    static unsigned statusOf(Fault fault);
    std::optional<Fault> faultOf(RequestHead const& head);
    void reportScreened(RequestHead const& head, Fault fault);
    // Closes the connection whose wait for its client ends first; false
    // when no connection waits for its client.
    bool makeRoom();

    // Refusals of one kind, reported once per burst.
    struct Refusals {
        // Counts this refusal: the refusals to report with it (itself and
        // those not reported since the last report), or none when it is not
        // to be reported.
        std::optional<std::size_t> due();

    private:
        std::size_t sinceReport = 0;
        std::chrono::steady_clock::time_point lastReport{};
        bool before = false;
    };
    struct Tracked {
        std::weak_ptr<Closable> connection;
        // Valid while the entry exists: a connection untracks itself when it
        // is destroyed.
        WaitingMessages* waiting = nullptr;
    };

    std::uint64_t nextId = 0;
    std::unordered_map<std::uint64_t, Tracked> connections;
    // One unit per open connection, each address with its share and the
    // reserve for newcomers: a few addresses holding their shares cannot
    // leave a new screen without a connection.
    ByteBudget places;
    // Request bodies (on the loop) and answers (on the loop and by work off
    // it that takes room for its answer), each with the share of one address.
    ByteBudget bodies;
    // Every connection's small body at once, each address its places' worth.
    ByteBudget smallBodies;
    ByteBudget answers;
    // How many queues hold each waiting payload, and its charges in the
    // process's answer budget: once in the limit, once in the share of each
    // group that holds it (a push goes to a few groups, mostly one).
    struct GroupHolding {
        std::string group;
        std::size_t holders = 0;
        std::shared_ptr<void const> share;
    };
    struct WaitingPayload {
        std::size_t holders = 0;
        std::size_t bytes = 0;
        std::shared_ptr<void const> once;
        std::vector<GroupHolding> groups;
    };
    std::unordered_map<void const*, WaitingPayload> waitingHolders;
    // Charges a queue's hold of the payload; false, and nothing held, when
    // the process's answer budget has no room for it.
    bool chargeWaiting(std::string const& payload, std::string const& group);
    // Closes, for a payload of `bytes` that found no room, the websocket of
    // any server that holds the most of what lacks room: of the receiver's
    // group when its share is full, else any that holds more than a
    // newcomer's room (one that does not read; readers hold what came since
    // their last read), and more than the receiver. False when there is none
    // or its room comes back only later, on its own thread: the room is held
    // by answers or by the receiver, and the payload cannot wait.
    bool makeWaitingRoom(std::size_t bytes, WaitingMessages const& receiver);
    // Written on the loop only; read from other threads too.
    std::atomic<std::size_t> waitingTotal = 0;
    // The device's host name as last read, and when: it can change while
    // the process runs, and is read again (at most every few seconds) when a
    // request names a host that is none of the device's names.
    std::string hostName;
    std::chrono::steady_clock::time_point hostNameRead{};
    Refusals refused;
    Refusals refusedFromAddress;
    Refusals refusedForNewcomers;
    Refusals closedForRoom;
    Refusals refusedTlsStarts;
    Refusals screened;
    LogRepeatLimiter failures;
    LogRepeatLimiter budgetCloses;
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
