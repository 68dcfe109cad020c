// Discovery and upload under a flood from outside, each server on loopback
// with a clock the test drives: a burst of scan requests gets the reply
// budget's answers, a flood of upload connections the log limiter's lines.
#include "ScanServer.hpp"
#include "StreamServer.hpp"

#include "EngineeringTool.hpp"

#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <memory>
#include <utility>

using namespace OstrelIot;
using namespace OstrelIot::ProjectStreamer;
using namespace OstrelIot::ProjectStreamer::Testing;
using Clock = LogRepeatLimiter::Clock;

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

struct Socket {
    int fd;
    explicit Socket(int type) : fd(::socket(AF_INET, type, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;

    // Waits (long enough for a loaded machine) for the socket to become
    // readable and reads what is there: -1 when nothing came.
    ssize_t receive(char* buffer, std::size_t size, int timeoutMs = 30000) const {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) != 1) return -1;
        return ::recv(fd, buffer, size, 0);
    }
    // Waits for the peer to end the connection: its orderly close, or a
    // reset when it closed with bytes of ours still unread.
    bool ended() const {
        char byte = 0;
        auto const count = receive(&byte, 1);
        return count == 0 || (count < 0 && errno == ECONNRESET);
    }
};

// A server of the streamer built and taken down on its loop, as the service
// does it.
template <class Server>
class OnLoop {
public:
    template <class Make>
    explicit OnLoop(Make make)
        : loop(std::make_shared<ServiceAsioHandler>(ServiceName{"test-streamer"})),
          server(loop->callInContextReturn<std::unique_ptr<Server>>([&] { return make(loop); })) {}
    ~OnLoop() {
        loop->callInContextReturn<bool>([this] {
            server.reset();
            return true;
        });
        loop->stop();
    }
    // Returns once the loop has run everything queued before.
    void drain() const {
        loop->callInContextReturn<bool>([] { return true; });
    }

    std::shared_ptr<ServiceAsioHandler> loop;
    std::unique_ptr<Server> server;
};

}  // namespace

// A burst of requests within one second gets the budget's replies, the
// rest go unanswered with limited lines; a scan in the next second is
// answered. The clock stands still for the burst (each request reads it
// once) and is a second on for every request after it.
TEST(StreamerFlood, ABurstOfScanRequestsGetsTheBudgetsRepliesAndAScanAfterItsSecondIsAnswered) {
    OstrelIot::Testing::LogCapture log;
    constexpr std::size_t burst = 3 * ScanReplyBudget::REPLIES_PER_SECOND;
    auto const start = Clock::time_point{} + std::chrono::hours(1);
    std::atomic<std::size_t> reads{0};
    OnLoop<ScanServer> scan([&](std::shared_ptr<ServiceAsioHandler> loop) {
        return std::make_unique<ScanServer>(std::move(loop), ScanServerPort{0},
                                            boost::asio::ip::make_address("127.0.0.1"),
                                            [&] { return ++reads <= burst ? start : start + std::chrono::seconds(1); });
    });
    auto const server = loopback(scan.server->port());
    auto const* const to = reinterpret_cast<sockaddr const*>(&server);

    Socket const flooder(SOCK_DGRAM);
    int const room = 4 << 20;
    ::setsockopt(flooder.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    for (std::size_t i = 0; i < burst; ++i) ASSERT_EQ(::sendto(flooder.fd, "TWSCAN", 6, 0, to, sizeof(server)), 6);
    // Requests are answered one at a time in arrival order: once the scan
    // after the burst is answered, every reply to the burst has arrived.
    Socket const tool(SOCK_DGRAM);
    ASSERT_EQ(::sendto(tool.fd, "TWSCAN", 6, 0, to, sizeof(server)), 6);
    std::array<char, 2048> reply{};
    ASSERT_EQ(tool.receive(reply.data(), reply.size()), static_cast<ssize_t>(SCAN_REPLY_SIZE)) << log.dump();

    std::size_t replies = 0;
    while (::recv(flooder.fd, reply.data(), reply.size(), MSG_DONTWAIT) == static_cast<ssize_t>(SCAN_REPLY_SIZE)) {
        ++replies;
    }
    EXPECT_EQ(replies, ScanReplyBudget::REPLIES_PER_SECOND);
    EXPECT_EQ(log.count("project-streamer: Left the scan request of 127.0.0.1 unanswered: discovery answers at most "
                        "20 requests a second"),
              LogRepeatLimiter::MAX_LINES)
        << log.dump();
}

// Connections that replace one another as fast as they can write the
// limiter's lines, and once its period has passed a real upload is logged
// whole, its first line noting how many were left out.
TEST(StreamerFlood, AConnectionFloodWritesTheLimitersLinesAndAnUploadAfterItsPeriodIsLoggedWhole) {
    OstrelIot::Testing::TempHome home;
    OstrelIot::Testing::LogCapture log;
    std::atomic<Clock::duration::rep> elapsed{0};
    auto const start = Clock::time_point{} + std::chrono::hours(1);
    OnLoop<StreamServer> stream([&](std::shared_ptr<ServiceAsioHandler> loop) {
        return std::make_unique<StreamServer>(std::move(loop), StreamServerPort{0}, std::make_shared<FileHandling>(),
                                              std::make_shared<DirectoryHandling>(),
                                              std::make_unique<DirectoryHelper>(),
                                              boost::asio::ip::make_address("127.0.0.1"), std::chrono::minutes(1),
                                              [&] { return start + Clock::duration(elapsed.load()); });
    });
    auto const server = loopback(stream.server->port());

    constexpr std::size_t connections = 3 * LogRepeatLimiter::MAX_LINES;
    std::unique_ptr<Socket> previous;
    for (std::size_t i = 0; i < connections; ++i) {
        Socket next(SOCK_STREAM);
        ASSERT_EQ(::connect(next.fd, reinterpret_cast<sockaddr const*>(&server), sizeof(server)), 0);
        ASSERT_EQ(::send(next.fd, "E", 1, MSG_NOSIGNAL), 1);
        if (previous) {
            // Replaced: the device ends the connection before.
            ASSERT_TRUE(previous->ended()) << "connection " << i;
        }
        previous = std::make_unique<Socket>(std::move(next));
    }
    previous.reset();
    // The last connection was taken, and the server waits for the next.
    stream.drain();

    // One line for each connection, none for the server's waiting.
    EXPECT_EQ(log.count("project-streamer: streaming transfer started"), LogRepeatLimiter::MAX_LINES) << log.dump();
    EXPECT_EQ(log.count("project-streamer: A new upload connection replaces the one before"),
              LogRepeatLimiter::MAX_LINES)
        << log.dump();
    EXPECT_LE(log.count("project-streamer: Upload failed, nothing was installed"), LogRepeatLimiter::MAX_LINES)
        << log.dump();

    elapsed = std::chrono::duration_cast<Clock::duration>(LogRepeatLimiter::PERIOD).count();
    log.clear();
    OstrelIot::ProjectStreamer::Testing::upload(
        stream.server->port(),
        nlohmann::json::array({textFile("RorEdur/config.js", configJs("New")), textFile("Tags.json", "[]", true)}));
    EXPECT_TRUE(log.waitFor(R"(project-streamer: streaming transfer done for "New")")) << log.dump();
    EXPECT_TRUE(
        log.containsExactly(fmt::format("project-streamer: streaming transfer started (and {} more like it left out)",
                                        connections - LogRepeatLimiter::MAX_LINES)))
        << log.dump();
    EXPECT_TRUE(log.containsExactly("project-streamer: streaming transfer end")) << log.dump();
}
