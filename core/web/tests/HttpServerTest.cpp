#include "WebTestSupport.hpp"

#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;
namespace asio = boost::asio;

namespace {

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.routes().add("^/a.*$", "GET", [](Request const&, Response& r) { r.answer(200, "wide"); });
        server.routes().add("^/ab$", "GET", [](Request const&, Response& r) { r.answer(200, "narrow"); });
        server.routes().add("^/items/([0-9]+)$", "GET", [](Request const& q, Response& r) {
            r.answer(200, "item " + q.pathMatch.at(1) + " of " + q.pathMatch.at(0) + " query " + q.query);
        });
        server.routes().add("^/echo$", "POST", [](Request const& q, Response& r) {
            r.answer(201, q.method + " " + q.httpVersion + " " + q.body + " " + *q.headers.find("x-token"));
        });
        server.routes().add("^/page$", "GET", [](Request const&, Response& r) {
            r.headers.add("Content-Type", "text/html");
            r.answer(200, "<p>hi</p>");
        });
        server.routes().add("^/peer$", "GET", [](Request const& q, Response& r) {
            r.answer(200, q.remoteAddress + " " + std::to_string(q.remotePort) + "\n");
        });
        // Answers from another thread once the test lets it, or never.
        server.routes().add("^/later$", "GET", [this](Request const& q, Response& r) {
            auto later = r.later();
            if (q.query == "drop") return;
            std::lock_guard lock(laterMutex);
            waiting.push_back(std::move(later));
        });
        server.routes().add("^/boom$", "GET", [this](Request const&, Response&) {
            ++boomCalls;
            throw std::runtime_error("kaput");
        });
        port = server.start(0);
    }

    std::string url(std::string const& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    CommandResult curl(std::string const& options) { return runCommand("curl -s " + options + " 2>/dev/null"); }

    EventLoop loop;
    HttpServer server{loop.context(), ServerSettings{.logName = "web-test"}};
    std::uint16_t port = 0;
    std::atomic<int> boomCalls{0};
    std::mutex laterMutex;
    std::vector<Response::Later> waiting;

    std::size_t waitingCount() {
        std::lock_guard lock(laterMutex);
        return waiting.size();
    }
};

TEST_F(HttpServerTest, RoutesByExpressionTextOrderAgainstTheRawPathWithoutQuery) {
    EXPECT_NE(port, 0);
    EXPECT_EQ(server.port(), port);
    struct Case {
        std::string path;
        std::string body;
    };
    Case const cases[] = {
        {"/ab", "wide"},  // "^/a.*$" sorts before "^/ab$" and matches first
        {"/abc", "wide"},
        {"/items/42?x=1&y=2", "item 42 of /items/42 query x=1&y=2"},
        {"/items/4%32", ""},  // not decoded: no route, 404 without body
        {"/items/42/", ""},   // the whole path must match
        {"/Items/42", ""},
    };
    for (auto const& c : cases) {
        auto result = curl(shellQuote(url(c.path)));
        EXPECT_EQ(result.exitCode, 0) << c.path;
        EXPECT_EQ(result.output, c.body) << c.path;
    }
    auto post = curl("-H 'X-Token: t1' --data-binary 'payload' " + url("/echo"));
    EXPECT_EQ(post.output, "POST 1.1 payload t1");
}

TEST_F(HttpServerTest, LargeBodiesArriveWholeAndWithoutWaitingForContinue) {
    OstrelIot::Testing::TempDirectory files;
    OstrelIot::Testing::writeTextFile(files / "body", std::string(3 * 1024 * 1024, 'b'));
    loop.runOnLoop([&] {
        server.routes().add("^/size$", "POST",
                            [](Request const& q, Response& r) { r.answer(200, std::to_string(q.body.size())); });
    });
    auto begin = std::chrono::steady_clock::now();
    // curl asks for "100 Continue" and waits that long for it.
    auto result = curl("--expect100-timeout 30 --data-binary @" + (files / "body").string() + " " + url("/size"));
    EXPECT_EQ(result.output, std::to_string(3 * 1024 * 1024));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(HttpServerTest, RegisteringTheSameExpressionAndMethodReplacesTheHandler) {
    loop.runOnLoop([&] {
        server.routes().add("^/ab$", "GET", [](Request const&, Response& r) { r.answer(200, "replaced"); });
        server.routes().add("^/ab$", "POST", [](Request const&, Response& r) { r.answer(200, "posted"); });
    });
    EXPECT_EQ(curl("-X POST " + url("/ab")).output, "posted");
    EXPECT_EQ(curl(url("/ab")).output, "wide");  // the earlier expression still wins for GET
}

TEST_F(HttpServerTest, AnswersCarryOnlyTheGivenHeadersAndContentLength) {
    EXPECT_EQ(curl("-i " + url("/page")).output,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>hi</p>");
    EXPECT_EQ(curl("-i " + url("/ab")).output, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwide");
}

TEST_F(HttpServerTest, UnmatchedRequestsOfTheFourMethodsGet404OthersNoAnswer) {
    for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        auto result = curl("-i -X " + method + " " + url("/nothing/here"));
        EXPECT_EQ(result.output, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") << method;
    }
    // A route answers only its own method.
    EXPECT_EQ(curl("-i -X PUT " + url("/echo")).output, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(curl("-I " + url("/ab")).exitCode, curlEmptyReply);  // HEAD
    for (std::string method : {"OPTIONS", "PATCH", "TRACE"}) {
        EXPECT_EQ(curl("-X " + method + " " + url("/ab")).exitCode, curlEmptyReply) << method;
    }
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAcrossRequests) {
    // Two requests in one curl run share the connection: same client port.
    auto result = curl(url("/peer") + " " + url("/peer"));
    ASSERT_EQ(result.exitCode, 0);
    auto newline = result.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    auto first = result.output.substr(0, newline + 1);
    EXPECT_EQ(result.output, first + first);
    EXPECT_EQ(first.rfind("127.0.0.1 ", 0), 0u) << first;  // the dual-stack listener's IPv4 peer, unmapped
    EXPECT_EQ(curl("-g 'http://[::1]:" + std::to_string(port) + "/peer'").output.rfind("::1 ", 0), 0u);
}

TEST_F(HttpServerTest, AFailingHandlerClosesTheConnectionWithoutAnswerAndTheServerGoesOn) {
    OstrelIot::Testing::LogCapture log;
    auto result = curl("-i " + url("/boom"));
    EXPECT_EQ(result.exitCode, curlEmptyReply);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(boomCalls, 1);
    EXPECT_TRUE(log.contains("web-test: GET \"/boom\" failed: kaput")) << log.dump();
    EXPECT_EQ(curl(url("/ab")).output, "wide");
}

// A handler whose work runs elsewhere answers later: the loop serves other
// requests meanwhile, the answer is written from another thread's call, the
// connection stays alive for the next request, and an answer given up
// closes its connection.
TEST_F(HttpServerTest, AnAnswerGivenLaterFromAnotherThreadKeepsTheLoopFreeAndTheConnectionAlive) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string request = "GET /later HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    ASSERT_TRUE(eventually([&] { return waitingCount() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(curl(url("/ab")).output, "wide") << "the loop waited for the later answer";

    std::thread worker([this] {
        std::lock_guard lock(laterMutex);
        Response answer;
        answer.answer(200, "late");
        waiting.front()(std::move(answer));
        Response second;
        second.answer(500, "twice");
        waiting.front()(std::move(second));  // only the first call counts
    });
    worker.join();
    std::string answer(42, '\0');
    asio::read(socket, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    request = "GET /ab HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwide");

    EXPECT_EQ(curl(url("/later?drop")).exitCode, curlEmptyReply);
}

TEST_F(HttpServerTest, UpgradeRequestsNeverReachTheRoutes) {
    // No websocket endpoint on the path, or no handshake: closed unanswered.
    EXPECT_EQ(curl("-H 'Upgrade: websocket' -H 'Connection: Upgrade' " + url("/boom")).exitCode, curlEmptyReply);
    EXPECT_EQ(curl("-H 'Upgrade: h2c' " + url("/ab")).exitCode, curlEmptyReply);
    EXPECT_EQ(boomCalls, 0);
}

TEST_F(HttpServerTest, ABusyPortFailsToBind) {
    HttpServer second(loop.context());
    try {
        second.start(port);
        FAIL() << "bound a busy port";
    } catch (std::system_error const& e) {
        FAIL() << "unexpected error type " << e.what();
    } catch (boost::system::system_error const& e) {
        EXPECT_STREQ(e.what(), "bind: Address already in use");
    }
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(curl(url("/ab")).output, "wide");
}

TEST_F(HttpServerTest, StopClosesTheListenerAndOpenConnections) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string request = "GET /ab HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer(42, '\0');
    asio::read(socket, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwide");

    server.stop();
    boost::system::error_code ec;
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);  // the kept-alive connection ends
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(curl(url("/ab")).exitCode, 7);  // nobody listens any more
    server.stop();                           // a second stop is harmless
}

}  // namespace
