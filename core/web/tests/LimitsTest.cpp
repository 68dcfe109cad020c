#include "WebTestSupport.hpp"

#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Small limits and a short header time, so that the cases stay fast; the
// defaults are the same code with larger numbers.
ServerSettings smallLimits() {
    ServerSettings settings;
    settings.logName = "web-test";
    settings.headerTimeout = 300ms;
    settings.bodyLimit = 1024;
    settings.headerLimit = 2048;
    return settings;
}

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.routes().add("^/upload$", "POST",
                            [](Request const& q, Response& r) { r.answer(200, std::to_string(q.body.size())); });
        server.routes().add("^/ping$", "GET", [](Request const&, Response& r) { r.answer(200, "pong"); });
        port = server.start(0);
    }
    std::string url(std::string const& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    CommandResult curl(std::string const& options) { return runCommand("curl -s " + options + " 2>/dev/null"); }

    // Seconds until the server ends a raw connection after the text was sent.
    double secondsUntilClosed(std::string const& text, std::string* received = nullptr) {
        asio::io_context client;
        asio::ip::tcp::socket socket(client);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket, asio::buffer(text));
        auto begin = std::chrono::steady_clock::now();
        std::string data;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(data), ec);
        if (received) *received = data;
        EXPECT_EQ(ec, asio::error::eof);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }

    EventLoop loop;
    HttpServer server{loop.context(), smallLimits()};
    std::uint16_t port = 0;
    OstrelIot::Testing::TempDirectory files;
};

TEST_F(LimitsTest, BodiesOverTheLimitAre413AndTheServerGoesOn) {
    OstrelIot::Testing::writeTextFile(files / "fits", std::string(1024, 'x'));
    OstrelIot::Testing::writeTextFile(files / "large", std::string(4096, 'x'));
    OstrelIot::Testing::writeTextFile(files / "huge", std::string(8 * 1024 * 1024, 'x'));
    EXPECT_EQ(curl("--data-binary @" + (files / "fits").string() + " " + url("/upload")).output, "1024");
    for (std::string body : {"large", "huge"}) {
        // Announced by Content-Length, and sent in chunks without length.
        for (std::string chunked : {"", "-H 'Transfer-Encoding: chunked' "}) {
            auto result = curl("-i " + chunked + "--data-binary @" + (files / body).string() + " " + url("/upload"));
            // A chunked body of unknown size is let in until it passes the limit.
            std::string goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            if (result.output.rfind(goOn, 0) == 0) result.output.erase(0, goOn.size());
            EXPECT_EQ(result.output, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n")
                << body << " " << chunked;
        }
    }
    EXPECT_EQ(curl(url("/ping")).output, "pong");
}

TEST_F(LimitsTest, HeadersOverTheLimitCloseTheConnection) {
    auto result = curl("-H 'X-Big: " + std::string(4096, 'h') + "' " + url("/ping"));
    // Closed with the header unread: an empty reply or a reset, never an answer.
    EXPECT_TRUE(result.exitCode == curlEmptyReply || result.exitCode == curlConnectionReset) << result.exitCode;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(curl("-H 'X-Small: " + std::string(512, 'h') + "' " + url("/ping")).output, "pong");
}

TEST_F(LimitsTest, AClientThatNeverFinishesItsHeaderIsClosedAfterTheHeaderTime) {
    std::string received;
    auto seconds = secondsUntilClosed("GET /ping HTTP/1.1\r\nHost: x\r\n", &received);
    EXPECT_EQ(received, "");
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(curl(url("/ping")).output, "pong");
}

TEST_F(LimitsTest, AnIdleKeptAliveConnectionIsClosedAfterTheHeaderTime) {
    std::string received;
    auto seconds = secondsUntilClosed("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", &received);
    EXPECT_EQ(received, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 3.0);
}

TEST(ServerSettings, DefaultsAreTheServersUsualLimits) {
    ServerSettings settings;
    EXPECT_EQ(settings.headerTimeout, 5s);
    EXPECT_EQ(settings.bodyTimeout, 300s);
    EXPECT_EQ(settings.handshakeTimeout, 5s);
    EXPECT_EQ(settings.bodyLimit, 64u * 1024 * 1024);
}

}  // namespace
