// A flood of connections against the cap of open connections.
#include "WebTestSupport.hpp"

#include "ostrel/testing/DescriptorFlood.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/web/Server.hpp"

#include <gtest/gtest.h>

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

// The answer to one request from the given loopback address, as it came on
// the wire; empty when the server closed the connection unanswered.
std::string ping(std::uint16_t port, char const* sourceAddress = "127.0.0.1") {
    return wire(
        request("GET", "http://127.0.0.1:" + std::to_string(port) + "/ping", {}, {"--interface", sourceAddress}));
}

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
    auto const cap = settings.maxConnections;

    // From two addresses: each gets half of the slots.
    Flood first(port, connections / 2, "127.0.0.1");
    Flood second(port, connections / 2, "127.0.0.2");
    ASSERT_EQ(first.size() + second.size(), static_cast<std::size_t>(connections));
    struct {
        Flood& first;
        Flood& second;
        std::size_t ended() { return first.ended() + second.ended(); }
        void closeAll() {
            first.closeAll();
            second.closeAll();
        }
    } flood{first, second};
    ASSERT_TRUE(eventually([&] { return flood.ended() >= connections - cap; }, 60s))
        << flood.ended() << " connections were closed";
    EXPECT_EQ(flood.ended(), connections - cap) << "the admitted connections stay open";
    EXPECT_EQ(log.count("web-test: 512 connections are open, the most allowed: new connections are closed at once"), 1u)
        << log.dump();
    EXPECT_EQ(ping(port), "") << "the cap holds for a fresh connection too";

    // The admitted connections end and the server takes new ones again.
    flood.closeAll();
    ASSERT_TRUE(eventually([&] { return ping(port) == "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong"; }));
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

}  // namespace
