#include "WebTestSupport.hpp"

#include "ostrel/core/AddressGroup.hpp"
#include "ostrel/core/ClientBudgets.hpp"

#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json opened() { return {{"event", "open"}}; }
json message(std::string const& text) { return {{"event", "message"}, {"data", text}, {"binary", false}}; }
json closed(int code, std::string const& reason) { return {{"event", "close"}, {"code", code}, {"reason", reason}}; }

// 12.5 MB: more than the loopback connection's buffers (about 4 MB) and the
// queue hold.
constexpr int floodCount = 800;
// The flood a batch at a time, for a client that asks for each batch once
// it has read the one before: a batch and its end wait for it at most.
constexpr int floodBatch = 8;
static_assert(floodCount % floodBatch == 0);
std::shared_ptr<std::string const> const floodPayload = std::make_shared<std::string const>(16 * 1024, 'p');

// Sends one shared payload every millisecond, as a feed under load does, and
// closes when done.
struct Flood : std::enable_shared_from_this<Flood> {
    Flood(boost::asio::io_context& context, WebsocketConnectionPtr connection, int count)
        : timer(context), connection(std::move(connection)), left(count) {}
    void tick() {
        if (left-- <= 0) return connection->close(1000, "flooded");
        connection->send(payload);
        timer.expires_after(1ms);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->tick();
        });
    }
    boost::asio::steady_timer timer;
    WebsocketConnectionPtr connection;
    std::shared_ptr<std::string const> payload = floodPayload;
    int left;
};

// A websocket client on a plain socket that asks "/burst" for a number of
// messages and reads them with the segments the connection received: it
// reads as fast as it can, so it sees how the server cut its bytes.
struct BurstClient {
    BurstClient(std::uint16_t port, int count) {
        namespace asio = boost::asio;
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket, asio::buffer(std::string("GET /burst HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                                     "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
        std::string received;
        asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
        received.erase(0, received.find("\r\n\r\n") + 4);
        // A client's frame is masked; a zero mask leaves the text as it is.
        auto const text = std::to_string(count);
        std::string frame{char(0x81), char(0x80 | text.size()), 0, 0, 0, 0};
        asio::write(socket, asio::buffer(frame + text));
        for (;;) {
            // Server frames: unmasked, with 7- or 16-bit lengths here.
            while (received.size() >= 2) {
                std::size_t length = static_cast<unsigned char>(received[1]) & 0x7f;
                std::size_t header = 2;
                if (length == 126) {
                    if (received.size() < 4) break;
                    length = static_cast<unsigned char>(received[2]) << 8 | static_cast<unsigned char>(received[3]);
                    header = 4;
                }
                if (received.size() < header + length) break;
                auto const opcode = received[0] & 0x0f;
                if (opcode == 0x1) messages.push_back(received.substr(header, length));
                if (opcode == 0x8) closed = true;
                received.erase(0, header + length);
            }
            if (closed) break;
            // Bounded: a server that stops sending fails the test instead of hanging it.
            pollfd readable{socket.native_handle(), POLLIN, 0};
            if (::poll(&readable, 1, 20'000) != 1) break;
            char chunk[65536];
            boost::system::error_code ec;
            auto const n = socket.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            received.append(chunk, n);
        }
        // The C library's tcp_info ends before the kernel's segment counters
        // (Linux 4.2 and later), which follow it in this layout.
        struct {
            tcp_info base;
            std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
            std::uint32_t segmentsOut, segmentsIn;
        } info{};
        static_assert(sizeof(tcp_info) == 104);
        socklen_t size = sizeof info;
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            size >= offsetof(decltype(info), segmentsIn) + sizeof info.segmentsIn) {
            segmentsIn = info.segmentsIn;
        }
    }
    std::vector<std::string> messages;
    bool closed = false;
    // Segments the connection received; 0 where the kernel does not count them.
    unsigned segmentsIn = 0;
};

template <class Transport>
class WebsocketServer {
public:
    WebsocketServer(EventLoop& loop, ServerSettings settings, TlsFiles const& tls = {})
        : loop(loop), server(loop.context(), std::move(settings), tls) {
        server.routes().add("^/feed$", "GET", [](Request const&, Response& r) { r.answer(200, "plain"); });
        server.websockets().add(
            "^/feed$", WebsocketEndpoint{
                           .accept = {},
                           .onOpen =
                               [this](WebsocketConnectionPtr const& c) {
                                   // Kept before the greeting: once a client has read it,
                                   // the test may end.
                                   {
                                       std::lock_guard lock(mutex);
                                       connection = c;
                                   }
                                   c->send("hello " + c->request().query + " from " + c->request().remoteAddress);
                               },
                           .onMessage =
                               [this](WebsocketConnectionPtr const& c, std::string const& text) {
                                   if (text == "bye") {
                                       // Everything sent before the close reaches the client first.
                                       for (int i = 0; i < 100; ++i) c->send(std::to_string(i));
                                       c->close(4000, "done");
                                       c->send("after close");
                                   } else if (text == "refuse") {
                                       c->close(0, "Illegal Session!");
                                   } else if (text == "throw") {
                                       throw std::runtime_error("bad message");
                                   } else {
                                       c->send("echo:" + text);
                                   }
                               },
                           .onClose = [this](WebsocketConnectionPtr const&) { ++closes; },
                       });
        server.websockets().add("^/guarded$", WebsocketEndpoint{
                                                  .accept =
                                                      [](Request const& r) {
                                                          if (r.query == "throw")
                                                              throw std::runtime_error("bad request");
                                                          return r.query != "no";
                                                      },
                                                  .onOpen = {},
                                                  .onMessage = {},
                                                  .onClose = {},
                                              });
        // "N": N short messages at once, then the close.
        server.websockets().add("^/burst$", WebsocketEndpoint{
                                                .accept = {},
                                                .onOpen = {},
                                                .onMessage =
                                                    [](WebsocketConnectionPtr const& c, std::string const& text) {
                                                        for (int i = 0, n = std::stoi(text); i < n; ++i)
                                                            c->send("m" + std::to_string(i));
                                                        c->close(1000, "burst");
                                                    },
                                                .onClose = {},
                                            });
        server.websockets().add("^/flood$",
                                WebsocketEndpoint{
                                    .accept = {},
                                    .onOpen = {},
                                    .onMessage =
                                        [&loop](WebsocketConnectionPtr const& c, std::string const& text) {
                                            if (text == "go")
                                                return std::make_shared<Flood>(loop.context(), c, floodCount)->tick();
                                            // "N": the flood's batch N, then "sent N"; the last closes.
                                            for (int i = 0; i < floodBatch; ++i) c->send(floodPayload);
                                            c->send("sent " + text);
                                            if (std::stoi(text) * floodBatch >= floodCount) c->close(1000, "flooded");
                                        },
                                    .onClose = {},
                                });
        port = server.start(0);
    }
    // The connection kept by the loop is let go there: its last holder
    // ends it, among the server's connections.
    ~WebsocketServer() {
        loop.runOnLoop([this] {
            std::lock_guard lock(mutex);
            connection.reset();
        });
    }
    WebsocketConnectionPtr current() {
        std::lock_guard lock(mutex);
        return connection;
    }

    EventLoop& loop;
    Server<Transport> server;
    std::uint16_t port = 0;
    std::atomic<int> closes{0};
    std::mutex mutex;
    WebsocketConnectionPtr connection;
};

class WebsocketTest : public ::testing::Test {
protected:
    std::string url(std::string const& path) const { return "ws://127.0.0.1:" + std::to_string(web.port) + path; }

    EventLoop loop;
    WebsocketServer<Tcp> web{loop, ServerSettings{.logName = "web-test"}};
};

TEST_F(WebsocketTest, SendsInOrderAndClosesAfterPendingMessages) {
    // The test thread sends "outside" once the connection is open; the
    // client then sends its messages.
    std::thread outside([&] {
        ASSERT_TRUE(eventually([&] { return web.current() != nullptr; }, 10s));
        web.current()->send("outside");
    });
    auto events = runWebsocketClient(url("/feed?session=7"), {"@wait:outside", "a", "b", "bye"});
    outside.join();

    std::vector<json> expected{opened(), message("hello session=7 from 127.0.0.1"), message("outside"),
                               message("echo:a"), message("echo:b")};
    for (int i = 0; i < 100; ++i) expected.push_back(message(std::to_string(i)));
    expected.push_back(closed(4000, "done"));
    EXPECT_EQ(json(events), json(expected));
    EXPECT_TRUE(eventually([&] { return web.closes == 1; }, 10s));
}

TEST_F(WebsocketTest, MessagesQueuedTogetherArriveSeparatelyInFewSegments) {
    constexpr int count = 2000;
    BurstClient client(web.port, count);
    ASSERT_EQ(client.messages.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(client.messages[i], "m" + std::to_string(i));
    EXPECT_TRUE(client.closed);
    // One segment per message would be thousands.
    ASSERT_GT(client.segmentsIn, 0u) << "the kernel counts no segments";
    EXPECT_LT(client.segmentsIn, count / 20u);
}

TEST_F(WebsocketTest, CloseWithoutCodeAndFailingHandlersEndTheConnection) {
    OstrelIot::Testing::LogCapture log;
    auto refused = runWebsocketClient(url("/feed"), {"refuse"});
    ASSERT_FALSE(refused.empty());
    // Code 0 is not a close code on the wire: the close frame carries none.
    EXPECT_EQ(refused.back(), closed(1005, ""));

    auto failing = runWebsocketClient(url("/feed"), {"throw"});
    ASSERT_FALSE(failing.empty());
    EXPECT_EQ(failing.back()["code"], 1006);
    EXPECT_TRUE(log.contains("web-test: websocket message handler of \"/feed\" failed: bad message")) << log.dump();
    EXPECT_TRUE(eventually([&] { return web.closes == 2; }, 10s));
}

TEST_F(WebsocketTest, UpgradesOnlyPathsWithAnEndpoint) {
    auto events = runWebsocketClient(url("/elsewhere"), {});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["event"], "error");
    EXPECT_EQ(events.back()["code"], 1006);
    // Without "Upgrade" the same port and path answer HTTP.
    auto const feed = "http://127.0.0.1:" + std::to_string(web.port) + "/feed";
    EXPECT_EQ(request("GET", feed).body, "plain");
    // A handshake without key is closed without answer.
    auto noKey = request("GET", feed, {},
                         {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H", "Sec-WebSocket-Version: 13"});
    EXPECT_EQ(noKey.clientExit, emptyReply);
    EXPECT_EQ(web.closes, 0);
}

TEST_F(WebsocketTest, AnEndpointMayRefuseAHandshake) {
    OstrelIot::Testing::LogCapture log;
    auto handshake = [&](std::string const& query) {
        // An accepted websocket stays open: the client gives up after 2 s,
        // with the head it has.
        return request("GET", "http://127.0.0.1:" + std::to_string(web.port) + "/guarded?" + query, {},
                       {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H", "Sec-WebSocket-Version: 13",
                        "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
                       2s)
            .status;
    };
    EXPECT_EQ(handshake("no"), 403);
    EXPECT_EQ(handshake("throw"), 403);
    EXPECT_TRUE(log.contains("web-test: websocket accept handler of \"/guarded\" failed: bad request")) << log.dump();
    EXPECT_EQ(handshake("yes"), 101);
}

TEST_F(WebsocketTest, AClientThatStopsReadingIsClosedWhenItsQueueIsFull) {
    OstrelIot::Testing::LogCapture log;
    WebsocketServer<Tcp> small{loop, ServerSettings{.logName = "web-test", .websocketQueueLimit = 16}};
    auto url = "ws://127.0.0.1:" + std::to_string(small.port) + "/flood";
    auto sized = [](std::vector<json> const& events) {
        return std::count_if(events.begin(), events.end(), [](json const& e) { return e.contains("size"); });
    };
    // A client that reads keeps its websocket while the queue's limit many
    // times over passes through it. It asks for the flood a batch at a time,
    // each once it has read the one before, so that fewer messages than the
    // limit wait for it however slowly a loaded machine lets it read: only a
    // queue that keeps what was written closes it.
    std::vector<std::string> steps{"--timeout-ms=120000"};
    for (int batch = 1; batch <= floodCount / floodBatch; ++batch) {
        steps.push_back(std::to_string(batch));
        steps.push_back("@wait:sent " + std::to_string(batch));
    }
    auto reading = runWebsocketClient(url, steps);
    EXPECT_EQ(sized(reading), floodCount);
    EXPECT_EQ(reading.back(), closed(1000, "flooded"));
    EXPECT_FALSE(log.contains("Closing websocket"));

    // This client reads nothing until the server has closed it, however
    // slowly a loaded machine lets the flood fill the buffers and the queue.
    OstrelIot::Testing::TempDirectory folder;
    auto const readAgain = folder / "read-again";
    auto stalledRun = std::async(std::launch::async, [&] {
        return runWebsocketClient(url, {"go", "--pause-until=" + readAgain.string(), "--timeout-ms=120000"});
    });
    bool const closedForItsQueue = log.waitFor(
        "web-test: Closing websocket /flood of 127.0.0.1: 16 messages of 262144 bytes wait for a client that does not "
        "read",
        60s);
    OstrelIot::Testing::writeTextFile(readAgain, "");
    auto const stalled = stalledRun.get();
    EXPECT_TRUE(closedForItsQueue) << log.dump();
    ASSERT_FALSE(stalled.empty());
    EXPECT_EQ(stalled.back(), closed(1006, ""));
    EXPECT_LT(sized(stalled), floodCount);
    EXPECT_EQ(request("GET", "http://127.0.0.1:" + std::to_string(small.port) + "/feed").body, "plain");
}

TEST_F(WebsocketTest, StopClosesOpenWebsocketsWithoutCallingBack) {
    std::thread stopper([&] {
        ASSERT_TRUE(eventually([&] { return web.current() != nullptr; }, 10s));
        web.server.stop();
    });
    auto events = runWebsocketClient(url("/feed"), {});
    stopper.join();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["code"], 1006);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(web.closes, 0);
}

TEST(TlsWebsocket, WorksOverTls) {
    OstrelIot::Testing::TempDirectory certificates;
    OstrelIot::Testing::makeSelfSignedCertificate(certificates / "cert.pem", certificates / "key.pem", "localhost",
                                                  OstrelIot::Testing::KeyKind::Rsa2048);
    EventLoop loop;
    WebsocketServer<Tls> web(loop, ServerSettings{},
                             TlsFiles{(certificates / "cert.pem").string(), (certificates / "key.pem").string()});
    auto events = runWebsocketClient("wss://127.0.0.1:" + std::to_string(web.port) + "/feed",
                                     {"--insecure", "x", "@wait:echo:x", "bye"});
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1], message("hello  from 127.0.0.1"));
    EXPECT_EQ(events[2], message("echo:x"));
    EXPECT_EQ(events.back(), closed(4000, "done"));
}

}  // namespace


// Three clients open websockets and stop reading, one reads. Every message
// goes to all four as one shared payload, and the first non-reader gets as
// much again of its own: it holds the most, and the server's budget closes
// it first; the shared payloads count once, so the two others hold about
// the budget together and one of them may follow. The reader loses nothing.
TEST(WebsocketBudget, PastTheServersBudgetTheLargestNonReaderIsClosedAndTheReaderGetsEveryMessage) {
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    constexpr std::size_t budget = 1024 * 1024;
    constexpr std::size_t payloadSize = 32 * 1024;
    // Several times what the connections' kernel buffers take.
    constexpr int rounds = 256;
    // Declared before the server, so that they outlive it: the server's loop
    // reports the clients' closes while the test's end destroys them.
    std::mutex mutex;
    std::vector<std::string> closedInOrder;
    Server<Tcp> server(loop.context(), ServerSettings{.logName = "web-test", .websocketQueueBudget = budget});
    std::map<std::string, WebsocketConnectionPtr> open;
    server.websockets().add("^/budget$", WebsocketEndpoint{
                                             .accept = {},
                                             .onOpen =
                                                 [&](WebsocketConnectionPtr const& c) {
                                                     std::lock_guard lock(mutex);
                                                     open[c->request().query] = c;
                                                 },
                                             .onMessage = {},
                                             .onClose =
                                                 [&](WebsocketConnectionPtr const& c) {
                                                     std::lock_guard lock(mutex);
                                                     closedInOrder.push_back(c->request().query);
                                                 },
                                         });
    auto const port = server.start(0, "127.0.0.1");
    RawWebsocketClient largest(port, "largest");
    RawWebsocketClient second(port, "second");
    RawWebsocketClient third(port, "third");
    RawWebsocketClient reader(port, "reader");
    ASSERT_TRUE(largest.opened() && second.opened() && third.opened() && reader.opened());
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return open.size() == 4;
        },
        10s));

    std::size_t mostWaiting = 0;
    std::vector<std::string> got;
    for (int round = 0; round < rounds; ++round) {
        loop.runOnLoop([&] {
            auto text = std::to_string(round);
            auto const shared = std::make_shared<std::string const>(text + std::string(payloadSize, 's'));
            std::lock_guard lock(mutex);
            for (auto const& [name, connection] : open) {
                connection->send(shared);
                mostWaiting = std::max(mostWaiting, server.websocketWaitingBytes());
            }
            open["largest"]->send(text + std::string(payloadSize, 'o'));
            mostWaiting = std::max(mostWaiting, server.websocketWaitingBytes());
        });
        // The reader reads what each round sent before the next comes.
        auto const read = reader.readMessages(1);
        ASSERT_EQ(read.size(), 1U) << "round " << round;
        got.push_back(read.front());
    }

    EXPECT_LE(mostWaiting, budget);
    ASSERT_TRUE(eventually([&] { return largest.endedByServer(); }, 10s));
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(closedInOrder.empty());
        EXPECT_EQ(closedInOrder.front(), "largest");
        EXPECT_EQ(std::count(closedInOrder.begin(), closedInOrder.end(), "reader"), 0);
    }
    for (int round = 0; round < rounds; ++round) {
        EXPECT_EQ(got[round], std::to_string(round) + std::string(payloadSize, 's')) << "round " << round;
    }
    EXPECT_TRUE(log.contains("web-test: Closing websocket \"/budget\" of 127.0.0.1: it has ")) << log.dump();
    EXPECT_FALSE(reader.endedByServer());
}

// The messages waiting on the websockets of every server of the process
// lie within the process's answer budget (ClientBudgets): each server's own
// budget, however large, does not let clients that read nothing on two
// servers make the process hold both. Past it each server closes its own
// connection with the most waiting; the readers get every message.
TEST(WebsocketBudget, TheWebsocketsOfEveryServerShareTheProcesssBudget) {
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    constexpr std::size_t processBudget = 1024 * 1024;
    constexpr std::size_t payloadSize = 32 * 1024;
    constexpr int rounds = 256;
    auto const budgets = std::make_shared<OstrelIot::ClientBudgets>(OstrelIot::ClientBudgets::BODY_BYTES,
                                                                    OstrelIot::ClientBudgets::BODY_BYTES_PER_GROUP,
                                                                    processBudget, processBudget);
    std::mutex mutex;
    std::vector<std::string> closed;
    std::map<std::string, WebsocketConnectionPtr> open;
    auto endpoint = [&](std::string const& server) {
        return WebsocketEndpoint{
            .accept = {},
            .onOpen =
                [&, server](WebsocketConnectionPtr const& c) {
                    std::lock_guard lock(mutex);
                    open[server + "-" + c->request().query] = c;
                },
            .onMessage = {},
            .onClose =
                [&, server](WebsocketConnectionPtr const& c) {
                    std::lock_guard lock(mutex);
                    closed.push_back(server + "-" + c->request().query);
                },
        };
    };
    // Each server's own budget is the default, 32 MiB.
    Server<Tcp> first(loop.context(), ServerSettings{.logName = "first", .clientBudgets = budgets});
    Server<Tcp> second(loop.context(), ServerSettings{.logName = "second", .clientBudgets = budgets});
    first.websockets().add("^/budget$", endpoint("first"));
    second.websockets().add("^/budget$", endpoint("second"));
    auto const firstPort = first.start(0, "127.0.0.1");
    auto const secondPort = second.start(0, "127.0.0.1");
    RawWebsocketClient stuckFirst(firstPort, "stuck");
    RawWebsocketClient stuckSecond(secondPort, "stuck");
    RawWebsocketClient readerFirst(firstPort, "reader");
    RawWebsocketClient readerSecond(secondPort, "reader");
    ASSERT_TRUE(stuckFirst.opened() && stuckSecond.opened() && readerFirst.opened() && readerSecond.opened());
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return open.size() == 4;
        },
        10s));

    std::size_t mostHeld = 0;
    std::vector<std::string> gotFirst;
    std::vector<std::string> gotSecond;
    for (int round = 0; round < rounds; ++round) {
        loop.runOnLoop([&] {
            auto const shared = std::make_shared<std::string const>(std::to_string(round) + std::string(payloadSize, 's'));
            std::lock_guard lock(mutex);
            for (auto const& [name, connection] : open) {
                connection->send(shared);
                mostHeld = std::max(mostHeld, budgets->answers.held());
            }
        });
        auto const readFirst = readerFirst.readMessages(1);
        auto const readSecond = readerSecond.readMessages(1);
        ASSERT_EQ(readFirst.size(), 1U) << "round " << round;
        ASSERT_EQ(readSecond.size(), 1U) << "round " << round;
        gotFirst.push_back(readFirst.front());
        gotSecond.push_back(readSecond.front());
    }

    EXPECT_LE(mostHeld, processBudget);
    ASSERT_TRUE(eventually([&] { return stuckFirst.endedByServer() && stuckSecond.endedByServer(); }, 10s));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(closed.begin(), closed.end(), "first-reader"), 0);
        EXPECT_EQ(std::count(closed.begin(), closed.end(), "second-reader"), 0);
    }
    for (int round = 0; round < rounds; ++round) {
        EXPECT_EQ(gotFirst[round], std::to_string(round) + std::string(payloadSize, 's')) << "round " << round;
        EXPECT_EQ(gotSecond[round], std::to_string(round) + std::string(payloadSize, 's')) << "round " << round;
    }
    EXPECT_FALSE(readerFirst.endedByServer());
    EXPECT_FALSE(readerSecond.endedByServer());
}

// Every byte waiting on the websockets of every server is charged to the
// process's answer budget, and an address group's (an IPv6 client's /64)
// to its share there: a client of "::1" that reads nothing on two servers is
// closed on each once the two together hold its share, while a client of
// 127.0.0.1 that reads on both gets every message; what waits on both
// servers never passes the process's budget. Messages that found no room
// used to wait uncharged, the group's share was not counted at all.
TEST(WebsocketBudget, AnIpv6GroupsWebsocketsOnEveryServerHoldAtMostItsShare) {
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    constexpr std::size_t processBudget = 4 * 1024 * 1024;
    constexpr std::size_t groupShare = 1024 * 1024;
    constexpr std::size_t payloadSize = 32 * 1024;
    constexpr int rounds = 160;
    auto const budgets = std::make_shared<OstrelIot::ClientBudgets>(
        OstrelIot::ClientBudgets::BODY_BYTES, OstrelIot::ClientBudgets::BODY_BYTES_PER_GROUP, processBudget, groupShare);
    auto const ipv6Group = OstrelIot::addressGroupOf("::1");
    std::mutex mutex;
    std::vector<std::string> closed;
    std::map<std::string, WebsocketConnectionPtr> open;
    auto endpoint = [&](std::string const& server) {
        return WebsocketEndpoint{
            .accept = {},
            .onOpen =
                [&, server](WebsocketConnectionPtr const& c) {
                    std::lock_guard lock(mutex);
                    open[server + "-" + c->request().query] = c;
                },
            .onMessage = {},
            .onClose =
                [&, server](WebsocketConnectionPtr const& c) {
                    std::lock_guard lock(mutex);
                    closed.push_back(server + "-" + c->request().query);
                },
        };
    };
    Server<Tcp> first(loop.context(), ServerSettings{.logName = "first", .clientBudgets = budgets});
    Server<Tcp> second(loop.context(), ServerSettings{.logName = "second", .clientBudgets = budgets});
    first.websockets().add("^/budget$", endpoint("first"));
    second.websockets().add("^/budget$", endpoint("second"));
    // On every address, IPv6 included, as the program's servers listen.
    auto const firstPort = first.start(0);
    auto const secondPort = second.start(0);
    RawWebsocketClient stuckFirst(firstPort, "stuck", true);
    RawWebsocketClient stuckSecond(secondPort, "stuck", true);
    RawWebsocketClient readerFirst(firstPort, "reader");
    RawWebsocketClient readerSecond(secondPort, "reader");
    ASSERT_TRUE(stuckFirst.opened() && stuckSecond.opened() && readerFirst.opened() && readerSecond.opened());
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return open.size() == 4;
        },
        10s));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(open.at("first-stuck")->request().group(), ipv6Group);
    }

    std::size_t mostWaiting = 0;
    std::size_t mostOfGroup = 0;
    for (int round = 0; round < rounds; ++round) {
        loop.runOnLoop([&] {
            auto const shared = std::make_shared<std::string const>(std::to_string(round) + std::string(payloadSize, 's'));
            std::lock_guard lock(mutex);
            for (auto const& [name, connection] : open) {
                connection->send(shared);
                mostWaiting = std::max(mostWaiting, first.websocketWaitingBytes() + second.websocketWaitingBytes());
                mostOfGroup = std::max(mostOfGroup, budgets->answers.heldBy(ipv6Group));
            }
        });
        auto const readFirst = readerFirst.readMessages(1);
        auto const readSecond = readerSecond.readMessages(1);
        ASSERT_EQ(readFirst.size(), 1U) << "round " << round;
        ASSERT_EQ(readSecond.size(), 1U) << "round " << round;
        EXPECT_EQ(readFirst.front(), std::to_string(round) + std::string(payloadSize, 's'));
        EXPECT_EQ(readSecond.front(), std::to_string(round) + std::string(payloadSize, 's'));
    }

    EXPECT_GT(mostOfGroup, groupShare / 2) << "the group's websockets were not counted in its share";
    EXPECT_LE(mostOfGroup, groupShare);
    // The frames copied below the websockets count in the budget too.
    EXPECT_LE(mostWaiting, processBudget);
    ASSERT_TRUE(eventually([&] { return stuckFirst.endedByServer() && stuckSecond.endedByServer(); }, 10s));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(closed.begin(), closed.end(), "first-reader"), 0);
        EXPECT_EQ(std::count(closed.begin(), closed.end(), "second-reader"), 0);
    }
    EXPECT_TRUE(log.contains("(its share 1048576 bytes)")) << log.dump();
    EXPECT_FALSE(readerFirst.endedByServer());
    EXPECT_FALSE(readerSecond.endedByServer());
}

// Messages that wait together leave in one write, their frames copied into
// a buffer below the websocket (up to 64 KiB a connection). Those copies are
// client bytes like the messages: a websocket whose client stops reading
// keeps them as long as it stays, so they are counted in the process's
// answer budget under the client's group before they are made, and given
// back with the connection. Counted in the server's budget alone, every
// unread websocket of every server let the process hold 64 KiB more than its
// budget said.
TEST(WebsocketBudget, FramesCopiedUnderAWebsocketAreCountedInTheProcesssBudget) {
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    constexpr std::size_t processBudget = 4 * 1024 * 1024;
    constexpr std::size_t payloadSize = 1024;
    constexpr int burst = 256;
    // Far more than the connection's kernel buffers and the budget take.
    constexpr int mostRounds = 1000;
    auto const budgets = std::make_shared<OstrelIot::ClientBudgets>(
        OstrelIot::ClientBudgets::BODY_BYTES, OstrelIot::ClientBudgets::BODY_BYTES_PER_GROUP, processBudget,
        processBudget);
    std::mutex mutex;
    WebsocketConnectionPtr stuckConnection;
    bool closed = false;
    Server<Tcp> server(loop.context(), ServerSettings{.logName = "web-test", .clientBudgets = budgets});
    server.websockets().add("^/budget$", WebsocketEndpoint{
                                             .accept = {},
                                             .onOpen =
                                                 [&](WebsocketConnectionPtr const& c) {
                                                     std::lock_guard lock(mutex);
                                                     stuckConnection = c;
                                                 },
                                             .onMessage = {},
                                             .onClose =
                                                 [&](WebsocketConnectionPtr const&) {
                                                     std::lock_guard lock(mutex);
                                                     closed = true;
                                                 },
                                         });
    auto const port = server.start(0, "127.0.0.1");
    RawWebsocketClient stuck(port, "stuck");
    ASSERT_TRUE(stuck.opened());
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return stuckConnection != nullptr;
        },
        10s));

    // Bursts of small messages, so that they wait together and leave in
    // batches, until the connection's buffers are full and the queue
    // reaches the budget.
    std::size_t uncounted = 0;
    std::size_t mostWaiting = 0;
    int rounds = 0;
    for (; rounds < mostRounds; ++rounds) {
        bool ended = false;
        loop.runOnLoop([&] {
            std::lock_guard lock(mutex);
            ended = closed;
            if (ended) return;
            for (int i = 0; i < burst; ++i) {
                stuckConnection->send(std::to_string(rounds) + "-" + std::to_string(i) + std::string(payloadSize, 'c'));
            }
            // The server counts the messages and the copies of their frames;
            // the process's budget must hold at least as much.
            auto const waiting = server.websocketWaitingBytes();
            mostWaiting = std::max(mostWaiting, waiting);
            if (waiting > budgets->answers.held()) uncounted = std::max(uncounted, waiting - budgets->answers.held());
        });
        if (ended) break;
    }
    EXPECT_LT(rounds, mostRounds) << "the client that reads nothing was not closed";
    EXPECT_GT(mostWaiting, processBudget / 2);
    EXPECT_EQ(uncounted, 0U) << "bytes the websocket held outside the process's budget";
    EXPECT_LE(mostWaiting, processBudget);
    ASSERT_TRUE(eventually([&] { return stuck.endedByServer(); }, 10s));
    EXPECT_TRUE(eventually([&] { return budgets->answers.held() == 0; }, 10s)) << budgets->answers.held();
    std::lock_guard lock(mutex);
    stuckConnection.reset();
}

// A client opens a websocket and reads nothing while the server queues more
// than the connection's buffers take, then closes it as one that does not
// read. The close cannot leave behind those messages: within the handshake's
// time the connection ends, its queue is given back and the endpoint hears
// of the close, while the client has neither read nor closed. A newcomer
// then gets its messages.
TEST(WebsocketClose, AClosedWebsocketWhosePeerReadsNothingEndsWithoutIt) {
    EventLoop loop;
    std::mutex mutex;
    std::map<std::string, WebsocketConnectionPtr> open;
    std::vector<std::string> closes;
    Server<Tcp> server(loop.context(), ServerSettings{.logName = "web-test", .handshakeTimeout = 1s});
    server.websockets().add("^/budget$", WebsocketEndpoint{
                                             .accept = {},
                                             .onOpen =
                                                 [&](WebsocketConnectionPtr const& c) {
                                                     // Kept before the greeting: once a client has read
                                                     // it, the test may end.
                                                     {
                                                         std::lock_guard lock(mutex);
                                                         open[c->request().query] = c;
                                                     }
                                                     c->send(std::string("hello ") + c->request().query);
                                                 },
                                             .onMessage = {},
                                             .onClose =
                                                 [&](WebsocketConnectionPtr const& c) {
                                                     std::lock_guard lock(mutex);
                                                     closes.push_back(c->request().query);
                                                 },
                                         });
    auto const port = server.start(0, "127.0.0.1");
    RawWebsocketClient stalled(port, "stalled");
    ASSERT_TRUE(stalled.opened());
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return open.contains("stalled");
        },
        10s));

    // 16 MB: several times what the loopback connection's buffers take.
    constexpr std::size_t payloadSize = 1024 * 1024;
    std::size_t waitingAtClose = 0;
    loop.runOnLoop([&] {
        std::lock_guard lock(mutex);
        auto const connection = open.at("stalled");
        for (int i = 0; i < 16; ++i) connection->send(std::string(payloadSize, 'q'));
        waitingAtClose = server.websocketWaitingBytes();
        connection->close(1013, "the client does not read");
    });
    EXPECT_GT(waitingAtClose, 8 * payloadSize);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !closes.empty();
        },
        20s));
    EXPECT_TRUE(eventually([&] { return server.websocketWaitingBytes() == 0; }, 10s)) << server.websocketWaitingBytes();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(closes, std::vector<std::string>{"stalled"});
        open.clear();
    }

    RawWebsocketClient newcomer(port, "newcomer");
    ASSERT_TRUE(newcomer.opened());
    EXPECT_EQ(newcomer.readMessages(1), std::vector<std::string>{"hello newcomer"});
    // The connection is gone on the client's side too.
    EXPECT_TRUE(eventually([&] { return stalled.endedByServer(); }, 10s));
}
