// A flood of connections against the cap of open connections.
#include "WebTestSupport.hpp"

#include "ostrel/testing/DescriptorFlood.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"
#include "ostrel/web/Server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;
using namespace std::chrono_literals;

namespace {

// Client connections made without waiting for each to be accepted, as a
// flood arrives.
class Flood {
public:
    Flood(std::uint16_t port, int count, char const* sourceAddress = "127.0.0.1") {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
        for (int i = 0; i < count; ++i) {
            int const socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (socket < 0) break;
            sockets.push_back(socket);
            endedFlags.push_back(false);
            ::bind(socket, reinterpret_cast<sockaddr const*>(&source), sizeof(source));
            ::connect(socket, reinterpret_cast<sockaddr const*>(&address), sizeof(address));
        }
    }
    ~Flood() { closeAll(); }

    std::size_t size() const { return sockets.size(); }

    // The first byte the server sent on the first connection, -1 when it
    // closed it without one or sent nothing within 30 s.
    int firstByte() {
        pollfd readable{sockets.front(), POLLIN, 0};
        unsigned char byte = 0;
        if (::poll(&readable, 1, 30'000) != 1 || ::recv(sockets.front(), &byte, 1, 0) != 1) return -1;
        return byte;
    }

    // Sends the bytes on every connection once it is open.
    void sendToEach(std::string_view bytes) {
        for (int const socket : sockets) {
            pollfd writable{socket, POLLOUT, 0};
            ::poll(&writable, 1, 30'000);
            ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }

    // Connections the server has ended so far.
    std::size_t ended() {
        std::vector<pollfd> waiting;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!endedFlags[i]) waiting.push_back({sockets[i], POLLIN, 0});
        }
        ::poll(waiting.data(), waiting.size(), 0);
        for (auto const& socket : waiting) {
            if ((socket.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char byte = 0;
            if (::recv(socket.fd, &byte, 1, 0) <= 0) {
                auto const at = std::find(sockets.begin(), sockets.end(), socket.fd) - sockets.begin();
                endedFlags[static_cast<std::size_t>(at)] = true;
            }
        }
        return static_cast<std::size_t>(std::count(endedFlags.begin(), endedFlags.end(), true));
    }

    void closeAll() {
        for (int const socket : sockets) ::close(socket);
        sockets.clear();
        endedFlags.clear();
    }

private:
    std::vector<int> sockets;
    std::vector<bool> endedFlags;
};

// Sends `request` on a new connection from the given loopback address and
// reads what comes until `answered(text)`: the socket when the answer
// starts with `status`, or -1 (it is closed then). Bounded: a server that
// answers nothing fails the test instead of hanging it.
int askFrom(std::uint16_t port, char const* sourceAddress, std::string const& request,
            std::function<bool(std::string const&)> const& answered, std::string_view status) {
    int const socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::bind(socket, reinterpret_cast<sockaddr const*>(&source), sizeof source) == 0 &&
        ::connect(socket, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
        ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        while (!answered(answer)) {
            pollfd readable{socket, POLLIN, 0};
            char byte = 0;
            if (::poll(&readable, 1, 30'000) != 1 || ::recv(socket, &byte, 1, 0) != 1) break;
            answer.push_back(byte);
        }
    }
    if (answer.starts_with(status)) return socket;
    ::close(socket);
    return -1;
}

// A websocket opened from the given loopback address to "/screen": its
// socket, or -1 when the server did not take the upgrade.
int openWebsocket(std::uint16_t port, char const* sourceAddress) {
    return askFrom(
        port, sourceAddress,
        "GET /screen HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        [](std::string const& answer) { return answer.find("\r\n\r\n") != std::string::npos; }, "HTTP/1.1 101");
}

// A connection from the given loopback address whose first request was
// answered and that is kept alive: the server holds it, waiting for its
// next request. -1 when it was refused.
int keptAlive(std::uint16_t port, char const* sourceAddress) {
    return askFrom(
        port, sourceAddress, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        [](std::string const& answer) { return answer.ends_with("\r\n\r\npong"); }, "HTTP/1.1 200");
}

// Whether the server has ended the connection (without waiting).
bool endedByServer(int socket) {
    pollfd readable{socket, POLLIN, 0};
    if (::poll(&readable, 1, 0) != 1) return false;
    char byte = 0;
    return ::recv(socket, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The answer to one request from the given loopback address, as it came on
// the wire; empty when the server closed the connection unanswered.
std::string ping(std::uint16_t port, char const* sourceAddress = "127.0.0.1") {
    return wire(
        request("GET", "http://127.0.0.1:" + std::to_string(port) + "/ping", {}, {"--interface", sourceAddress}));
}

// Of the 512 connections, an address holds at most its share (half of
// them here, the setting allowing all), and the last 128 are kept for
// addresses holding at most 16: two addresses flooding thousands take 384,
// eight more 16 each, and the server is full.
TEST(ConnectionCap, FiveThousandConnectionsLeaveTheCapOpenAndTheServerAnswering) {
    constexpr int connections = 5000;
    ASSERT_TRUE(OstrelIot::Testing::allowOpenDescriptors(connections * 2))
        << "the hard limit of open descriptors is too low for this test (ulimit -Hn)";
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    ServerSettings settings;
    settings.logName = "web-test";
    settings.headerTimeout = 60s;                     // the admitted connections stay while the test looks at them
    settings.maxConnectionsPerAddress = connections;  // one address still holds no more than half
    HttpServer server(loop.context(), settings);
    server.routes().add("^/ping$", "GET", [](Request const&, Response& r) { r.answer(200, "pong"); });
    auto const port = server.start(0);
    ASSERT_EQ(settings.maxConnections, 512u);

    struct Floods {
        std::vector<std::unique_ptr<Flood>> all;
        std::size_t size() const {
            std::size_t sum = 0;
            for (auto const& flood : all) sum += flood->size();
            return sum;
        }
        std::size_t ended() {
            std::size_t sum = 0;
            for (auto const& flood : all) sum += flood->ended();
            return sum;
        }
        void closeAll() {
            for (auto const& flood : all) flood->closeAll();
        }
    } floods;
    // Two addresses of 2,000 each: the first its share of 256, the second
    // up to where the newcomers' room begins.
    for (auto const* address : {"127.0.0.1", "127.0.0.2"}) {
        floods.all.push_back(std::make_unique<Flood>(port, 2000, address));
    }
    ASSERT_TRUE(eventually([&] { return floods.ended() >= 4000 - 384; }, 60s))
        << floods.ended() << " connections were closed";
    // Eight more of 125 each: 16 each in the newcomers' room.
    for (int i = 3; i <= 10; ++i) {
        floods.all.push_back(std::make_unique<Flood>(port, 125, ("127.0.0." + std::to_string(i)).c_str()));
    }
    ASSERT_EQ(floods.size(), static_cast<std::size_t>(connections));
    ASSERT_TRUE(eventually([&] { return floods.ended() >= connections - 512; }, 60s))
        << floods.ended() << " connections were closed";
    EXPECT_EQ(floods.ended(), connections - 512u) << "the admitted connections stay open";
    EXPECT_EQ(log.count("web-test: 512 connections are open, the most allowed: new connections are closed at once"), 1u)
        << log.dump();
    EXPECT_EQ(log.count("web-test: 384 connections are open, the last 128 of 512 kept for addresses holding at most "
                        "16; 127.0.0.2 holds 128: its new connections are closed at once"),
              1u)
        << log.dump();
    // The cap holds for a newcomer too: it takes the place of the
    // connection that has waited longest for its client.
    EXPECT_EQ(ping(port, "127.0.0.11"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
    ASSERT_TRUE(eventually([&] { return floods.ended() >= connections - 511; }, 60s));
    EXPECT_EQ(floods.ended(), connections - 511u);

    // The admitted connections end and the server takes new ones again.
    floods.closeAll();
    ASSERT_TRUE(eventually([&] { return ping(port) == "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong"; }));
}

// Eight addresses holding their share of 64 would take all 512 connections:
// six do, and the last 128 stay for addresses holding at most 16 of them, so
// that a new screen still connects, its websocket included. The websocket
// keeps the place its connection had: the newcomer's 17th connection is
// refused while its 16 websockets are open.
TEST(ConnectionCap, AddressesHoldingTheirSharesLeaveANewcomerRoom) {
    ASSERT_TRUE(OstrelIot::Testing::allowOpenDescriptors(2048))
        << "the hard limit of open descriptors is too low for this test (ulimit -Hn)";
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    ServerSettings settings;
    settings.logName = "web-test";
    settings.headerTimeout = 60s;
    HttpServer server(loop.context(), settings);
    server.routes().add("^/ping$", "GET", [](Request const&, Response& r) { r.answer(200, "pong"); });
    server.websockets().add("^/screen$", WebsocketEndpoint{});
    auto const port = server.start(0);
    std::string const pong = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong";

    std::vector<std::unique_ptr<Flood>> shares;
    for (int i = 2; i <= 9; ++i) {
        shares.push_back(std::make_unique<Flood>(port, 64, ("127.0.0." + std::to_string(i)).c_str()));
    }
    auto const ended = [&] {
        std::size_t sum = 0;
        for (auto const& flood : shares) sum += flood->ended();
        return sum;
    };
    // Six take their 64, the seventh and eighth 16 each.
    ASSERT_TRUE(eventually([&] { return ended() >= 2 * 48; }, 30s)) << ended() << " connections were closed";

    std::vector<int> screens;
    for (int i = 0; i < 16; ++i) {
        auto const screen = openWebsocket(port, "127.0.0.10");
        ASSERT_GE(screen, 0) << "the newcomer's websocket " << i << " was refused";
        screens.push_back(screen);
    }
    EXPECT_EQ(ended(), 2u * 48) << "the admitted connections stay open";
    EXPECT_EQ(ping(port, "127.0.0.10"), "") << "past its room, the newcomer is one of the many";
    EXPECT_EQ(ping(port, "127.0.0.11"), pong) << "another newcomer beside 432 connections";
    // One line for the burst, at its first refusal.
    EXPECT_EQ(log.count("web-test: 400 connections are open, the last 128 of 512 kept for addresses holding at most "
                        "16; 127.0.0.8 holds 16: its new connections are closed at once"),
              1u)
        << log.dump();

    for (int const screen : screens) ::close(screen);
    ASSERT_TRUE(eventually([&] { return ping(port, "127.0.0.10") == pong; }, 30s))
        << "the websockets gave back their places";
}

// One client must not take every slot: past its share of 64, its newest
// connection is closed at once, and others still get in.
TEST(ConnectionCap, OneAddressGetsAtMostItsShareOfTheConnections) {
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    ServerSettings settings;
    settings.logName = "web-test";
    settings.headerTimeout = 60s;
    EXPECT_EQ(settings.maxConnectionsPerAddress, 64u);
    HttpServer server(loop.context(), settings);
    server.routes().add("^/ping$", "GET", [](Request const&, Response& r) { r.answer(200, "pong"); });
    auto const port = server.start(0);
    std::string const pong = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong";

    struct Case {
        int connections;
        std::size_t closed;
    };
    for (auto const c : {Case{63, 0}, Case{64, 0}, Case{65, 1}, Case{511, 447}}) {
        Flood flood(port, c.connections, "127.0.0.2");
        ASSERT_EQ(flood.size(), static_cast<std::size_t>(c.connections));
        // The admitted ones are all in once a request on a further
        // connection from another address is answered.
        ASSERT_EQ(ping(port, "127.0.0.3"), pong) << c.connections << " connections from one address";
        ASSERT_TRUE(eventually([&] { return flood.ended() >= c.closed; }, 30s))
            << c.connections << " connections: " << flood.ended() << " were closed";
        EXPECT_EQ(flood.ended(), c.closed) << c.connections << " connections";
        EXPECT_EQ(ping(port, "127.0.0.1"), pong) << c.connections << " connections from 127.0.0.2";
        if (c.closed > 0) {
            EXPECT_EQ(ping(port, "127.0.0.2"), "") << "the share of 127.0.0.2 is taken";
        }
        flood.closeAll();
        // Its connections gone, the address gets in again.
        ASSERT_TRUE(eventually([&] { return ping(port, "127.0.0.2") == pong; }, 30s));
    }
    EXPECT_GE(log.count("web-test: 64 connections from 127.0.0.2 are open, the most allowed from one address: its "
                        "new connections are closed at once"),
              1u)
        << log.dump();
    EXPECT_LE(log.count("connections from 127.0.0.2 are open"), 3u) << "once per burst: " << log.dump();
}

// Whatever the per-address setting, one address holds at most half of the
// server's connections: a second client always gets in.
TEST(ConnectionCap, OneAddressNeverHoldsMoreThanHalfOfTheConnections) {
    EventLoop loop;
    ServerSettings settings;
    settings.logName = "web-test";
    settings.headerTimeout = 60s;
    settings.maxConnections = 8;
    settings.maxConnectionsPerAddress = 8;
    HttpServer server(loop.context(), settings);
    server.routes().add("^/ping$", "GET", [](Request const&, Response& r) { r.answer(200, "pong"); });
    auto const port = server.start(0);
    Flood flood(port, 8, "127.0.0.2");
    EXPECT_EQ(ping(port, "127.0.0.3"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
    ASSERT_TRUE(eventually([&] { return flood.ended() >= 4; }, 30s)) << flood.ended() << " were closed";
    EXPECT_EQ(flood.ended(), 4u);
}

// Clients from many addresses, each far below its share, that send a byte
// now and then would keep every place for good, each within its header and
// body times: when the server is full, a new connection takes the place of
// the one whose wait for its client ends first. A connection whose request
// is handled and a websocket are never closed for it.
TEST(ConnectionCap, AFullServerClosesTheConnectionThatWaitsLongestForItsClientForANewOne) {
    constexpr int places = 16;
    std::string const pong = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong";
    struct Case {
        char const* holders;
        // What each holder sends after its first request was answered.
        std::string then;
        bool newcomerIn;
    };
    std::string const post =
        "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    for (auto const& c : {Case{"a header that has not ended", "GET /ping HTTP/1.1\r\nHost: 127", true},
                          Case{"a body that has not ended", post + "[0,", true}, Case{"nothing, kept alive", "", true},
                          Case{"websockets", "", false}}) {
        SCOPED_TRACE(c.holders);
        OstrelIot::Testing::LogCapture log;
        EventLoop loop;
        ServerSettings settings;
        settings.logName = "web-test";
        // Times and a rate that would let the holders stay all the test long.
        settings.headerTimeout = 60s;
        settings.bodyIdleTimeout = 60s;
        settings.bodyMinRate = 1;
        settings.maxConnections = places;
        HttpServer server(loop.context(), settings);
        server.routes().add("^/ping$", "GET", [](Request const&, Response& r) { r.answer(200, "pong"); });
        server.websockets().add("^/screen$", WebsocketEndpoint{});
        auto const port = server.start(0);

        // One connection from each of 16 addresses: none past the room
        // kept for newcomers.
        std::vector<int> holders;
        for (int i = 0; i < places; ++i) {
            auto const from = "127.0.0." + std::to_string(i + 2);
            auto const socket = std::string(c.holders) == "websockets" ? openWebsocket(port, from.c_str())
                                                                       : keptAlive(port, from.c_str());
            ASSERT_GE(socket, 0) << from;
            holders.push_back(socket);
            ASSERT_EQ(::send(socket, c.then.data(), c.then.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.then.size()));
        }
        auto const ended = [&] { return std::count_if(holders.begin(), holders.end(), endedByServer); };

        EXPECT_EQ(ping(port, "127.0.0.1"), c.newcomerIn ? pong : "");
        if (c.newcomerIn) {
            ASSERT_TRUE(eventually([&] { return ended() >= 1; }, 30s));
            EXPECT_EQ(log.count("web-test: 16 connections are open, the most allowed: the one that waited longest "
                                "for its client is closed for a new one"),
                      1u)
                << log.dump();
        } else {
            EXPECT_EQ(log.count("web-test: 16 connections are open, the most allowed: new connections are closed"), 1u)
                << log.dump();
        }
        EXPECT_EQ(ended(), c.newcomerIn ? 1 : 0) << "one place is taken back for one newcomer";
        for (int const socket : holders) ::close(socket);
    }
}

// An HTTPS server that says who asks, with a certificate of its own.
class TlsStarts : public ::testing::Test {
protected:
    TlsStarts() {
        OstrelIot::Testing::makeSelfSignedCertificate(certificates / "cert.pem", certificates / "key.pem", "localhost",
                                                      OstrelIot::Testing::KeyKind::Rsa2048);
    }

    std::unique_ptr<HttpsServer> start(ServerSettings settings) {
        settings.logName = "web-test";
        auto server = std::make_unique<HttpsServer>(
            loop.context(), settings,
            TlsFiles{(certificates / "cert.pem").string(), (certificates / "key.pem").string()});
        server->routes().add("^/who$", "GET", [](Request const& q, Response& r) { r.answer(200, q.remoteAddress); });
        port = server->start(0);
        return server;
    }

    std::string who(char const* sourceAddress) {
        return request("GET", "https://127.0.0.1:" + std::to_string(port) + "/who", {}, {"--interface", sourceAddress})
            .body;
    }

    OstrelIot::Testing::TempDirectory certificates;
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    std::uint16_t port = 0;
};

// The TLS library takes room for what a ClientHello's header announces
// before its bytes come: a start that announces more than a client sends is
// closed before it gets there, one that any client may send waits for the
// rest, and one that sends nothing holds only its socket.
TEST_F(TlsStarts, AClientHelloAnnouncedLongerThanAnyClientSendsIsClosedAtOnce) {
    // A time that would keep every connection below open all the test long.
    auto server = start({.handshakeTimeout = 300s});
    using namespace std::string_view_literals;
    struct Case {
        char const* start;
        std::string_view bytes;
        bool closed;
    };
    Case const cases[] = {
        {"a ClientHello of 131,072 bytes", "\x16\x03\x01\x00\x04\x01\x02\x00\x00"sv, true},
        {"its header split over two records", "\x16\x03\x01\x00\x01\x01\x16\x03\x01\x00\x03\x02\x00\x00"sv, true},
        {"a ClientHello of 16,384 bytes", "\x16\x03\x01\x40\x04\x01\x00\x40\x00"sv, false},
        {"a ClientHello's first bytes, the rest never", "\x16\x03\x01"sv, false},
        {"nothing", ""sv, false},
    };
    std::vector<std::unique_ptr<Flood>> floods;
    for (auto const& c : cases) {
        floods.push_back(std::make_unique<Flood>(port, 4, "127.0.0.1"));
        if (!c.bytes.empty()) floods.back()->sendToEach(c.bytes);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const ended = [&] { return floods[i]->ended() == 4; };
        EXPECT_TRUE(!cases[i].closed || eventually(ended, 30s)) << cases[i].start;
    }
    // Once per burst, whatever the start.
    EXPECT_EQ(log.count("web-test: a TLS connection from 127.0.0.1 that begins with a ClientHello of 131072 bytes "
                        "(at most 16384) is closed (1 closed since the last report)"),
              1u)
        << log.dump();
    EXPECT_EQ(who("127.0.0.2"), "127.0.0.2");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(cases[i].closed || floods[i]->ended() == 0) << cases[i].start << " is kept";
    }

    // A server stopped with connections waiting for their clients' bytes
    // closes them too.
    server->stop();
    for (auto const& flood : floods) EXPECT_TRUE(eventually([&] { return flood->ended() == 4; }, 30s));
}

// A TLS 1.3 ClientHello without a key share the server takes would be
// answered with a request to retry, and the retried ClientHello could
// announce any length: it is refused at once with an alert instead. The
// usual clients offer X25519 or P-256 and are answered.
TEST_F(TlsStarts, AClientHelloThatWouldNeedARetryIsRefused) {
    auto server = start({.handshakeTimeout = 300s});
    auto const extension = [](unsigned type, std::string const& data) {
        return std::string{static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0,
                           static_cast<char>(data.size())} +
               data;
    };
    auto const hello = [&](std::string const& keyShares) {
        std::string const extensions = extension(0x002b, std::string("\x02\x03\x04", 3)) +
                                       extension(0x000a, std::string("\x00\x04\x00\x1d\x00\x17", 6)) +
                                       extension(0x000d, std::string("\x00\x02\x08\x04", 4)) +
                                       extension(0x0033, keyShares);
        std::string body = std::string("\x03\x03", 2) + std::string(32, '\x01') +
                           std::string("\x00\x00\x02\x13\x01\x01\x00", 7) + static_cast<char>(extensions.size() >> 8) +
                           static_cast<char>(extensions.size() & 0xff) + extensions;
        std::string message = std::string("\x01\x00", 2) + static_cast<char>(body.size() >> 8) +
                              static_cast<char>(body.size() & 0xff) + body;
        return std::string("\x16\x03\x01", 3) + static_cast<char>(message.size() >> 8) +
               static_cast<char>(message.size() & 0xff) + message;
    };
    // The record type of the server's first answer: an alert (21) or a
    // handshake record (22).
    auto const answer = [&](std::string const& keyShares) {
        Flood client(port, 1, "127.0.0.1");
        client.sendToEach(hello(keyShares));
        return client.firstByte();
    };
    EXPECT_EQ(answer(std::string("\x00\x00", 2)), 21) << "no key share: refused, no retry";
    // A share of a group the server does not take (a made-up one).
    EXPECT_EQ(answer(std::string("\x00\x06\x7a\x7a\x00\x02\x00\x00", 8)), 21);
    // A share of X25519 (the curve's base point, u = 9): the handshake goes
    // on.
    std::string x25519("\x00\x24\x00\x1d\x00\x20\x09", 7);
    x25519 += std::string(31, '\x00');
    EXPECT_EQ(answer(x25519), 22) << "a usable share: no refusal";
    EXPECT_EQ(who("127.0.0.2"), "127.0.0.2");
}

// A connection whose client never sends a byte is closed at the end of the
// handshake's time, as one whose handshake has begun.
TEST_F(TlsStarts, AConnectionThatSendsNothingIsClosedAtTheHandshakeTime) {
    auto server = start({.handshakeTimeout = 1s});
    Flood silent(port, 4, "127.0.0.1");
    Flood begun(port, 4, "127.0.0.1");
    begun.sendToEach("\x16\x03\x01\x00\x04\x01\x00\x00\x40");
    EXPECT_TRUE(eventually([&] { return silent.ended() == 4 && begun.ended() == 4; }, 60s));
    EXPECT_EQ(who("127.0.0.1"), "127.0.0.1");
}

}  // namespace
