#include "WebTestSupport.hpp"

#include "ostrel/testing/LogCapture.hpp"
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
        // An answer made in parts, an empty one among them.
        server.routes().add("^/parts$", "GET", [](Request const&, Response& r) { r.parts = {"[1", "", ",22", "]"}; });
        server.routes().add("^/parts-then-text$", "GET", [](Request const&, Response& r) {
            r.parts = {"[1", "]"};
            r.answer(200, "text");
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
        // Takes the later answer, then finds the request bad and answers
        // at once, as a handler does whose later answer is an argument of
        // the call that reads the request.
        server.routes().add("^/later-then-bad$", "GET", [](Request const&, Response& r) {
            auto later = r.later();
            r.answer(400, "bad");
        });
        server.routes().add("^/boom$", "GET", [this](Request const&, Response&) {
            ++boomCalls;
            throw std::runtime_error("kaput");
        });
        port = server.start(0);
    }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    HttpAnswer get(std::string const& path, std::vector<std::string> const& options = {}) {
        return request("GET", url(path), {}, options);
    }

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
        {"/abc", "wide"},    {"/items/42?x=1&y=2", "item 42 of /items/42 query x=1&y=2"},
        {"/items/4%32", "there is no such route"},  // not decoded: no route, 404
        {"/items/42/", "there is no such route"},   // the whole path must match
        {"/Items/42", "there is no such route"},
    };
    for (auto const& c : cases) {
        auto answer = get(c.path);
        EXPECT_EQ(answer.clientExit, 0) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
    }
    auto post = request("POST", url("/echo"), "payload", {"-H", "X-Token: t1"});
    EXPECT_EQ(post.body, "POST 1.1 payload t1");
}

TEST_F(HttpServerTest, LargeBodiesArriveWholeAndWithoutWaitingForContinue) {
    loop.runOnLoop([&] {
        server.routes().add("^/size$", "POST",
                            [](Request const& q, Response& r) { r.answer(200, std::to_string(q.body.size())); });
    });
    auto begin = std::chrono::steady_clock::now();
    // The client asks for "100 Continue" and waits that long for it.
    auto answer = request("POST", url("/size"), std::string(3 * 1024 * 1024, 'b'), {"--expect100-timeout", "30"});
    EXPECT_EQ(answer.body, std::to_string(3 * 1024 * 1024));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(HttpServerTest, RegisteringTheSameExpressionAndMethodReplacesTheHandler) {
    loop.runOnLoop([&] {
        server.routes().add("^/ab$", "GET", [](Request const&, Response& r) { r.answer(200, "replaced"); });
        server.routes().add("^/ab$", "POST", [](Request const&, Response& r) { r.answer(200, "posted"); });
    });
    EXPECT_EQ(request("POST", url("/ab")).body, "posted");
    EXPECT_EQ(get("/ab").body, "wide");  // the earlier expression still wins for GET
}

TEST_F(HttpServerTest, AnswersCarryOnlyTheGivenHeadersAndContentLength) {
    EXPECT_EQ(wire(get("/page")), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>hi</p>");
    EXPECT_EQ(wire(get("/ab")), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwide");
}

// An answer made in parts goes out as its parts one after the other, with
// their length together; an answer given after them replaces them.
TEST_F(HttpServerTest, AnAnswerInPartsIsSentAsItsPartsOneAfterTheOther) {
    EXPECT_EQ(wire(get("/parts")), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n[1,22]");
    EXPECT_EQ(wire(get("/parts-then-text")), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntext");
}

// The four methods without a route get a 404 that says so, as text: a
// client tells it from a missing file's empty 404.
TEST_F(HttpServerTest, UnmatchedRequestsOfTheFourMethodsGet404OthersNoAnswer) {
    std::string const noRoute =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n\r\n"
        "there is no such route";
    for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        EXPECT_EQ(wire(request(method, url("/nothing/here"))), noRoute) << method;
    }
    // A route answers only its own method.
    EXPECT_EQ(wire(request("PUT", url("/echo"))), noRoute);
    for (std::string method : {"HEAD", "OPTIONS", "PATCH", "TRACE"}) {
        EXPECT_EQ(request(method, url("/ab")).clientExit, emptyReply) << method;
    }
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAcrossRequests) {
    // Two requests on one connection: both see the same client port.
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string const text = "GET /peer HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string const expected = "127.0.0.1 " + std::to_string(socket.local_endpoint().port()) + "\n";
    // The dual-stack listener's IPv4 peer, unmapped.
    std::string const answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n\r\n" + expected;
    for (int round = 0; round < 2; ++round) {
        asio::write(socket, asio::buffer(text));
        std::string received(answer.size(), '\0');
        asio::read(socket, asio::buffer(received));
        EXPECT_EQ(received, answer) << "request " << round + 1;
    }
    EXPECT_EQ(request("GET", "http://[::1]:" + std::to_string(port) + "/peer", {}, {"-g"}).body.rfind("::1 ", 0), 0u);
}

TEST_F(HttpServerTest, AFailingHandlerClosesTheConnectionWithoutAnswerAndTheServerGoesOn) {
    OstrelIot::Testing::LogCapture log;
    auto answer = get("/boom");
    EXPECT_EQ(answer.clientExit, emptyReply);
    EXPECT_EQ(wire(answer), "");
    EXPECT_EQ(boomCalls, 1);
    EXPECT_TRUE(log.contains("web-test: GET \"/boom\" failed: kaput")) << log.dump();
    EXPECT_EQ(get("/ab").body, "wide");
}

// A handler whose work runs elsewhere answers later: the loop serves other
// requests meanwhile, the answer is written from another thread's call, the
// connection stays alive for the next request, and an answer given up
// closes its connection.
TEST_F(HttpServerTest, AnAnswerGivenLaterFromAnotherThreadKeepsTheLoopFreeAndTheConnectionAlive) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string request = "GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    ASSERT_TRUE(eventually([&] { return waitingCount() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(get("/ab").body, "wide") << "the loop waited for the later answer";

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
    request = "GET /ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwide");

    EXPECT_EQ(get("/later?drop").clientExit, emptyReply);
}

// The answer given at once wins over a later answer taken before it and
// dropped: the client learns its request was bad instead of seeing the
// connection closed, and the connection serves the next request.
TEST_F(HttpServerTest, AnAnswerGivenAtOnceAfterTheLaterAnswerWasTakenIsWritten) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string answer(50, '\0');
    asio::write(socket, asio::buffer(std::string("GET /later-then-bad HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    asio::read(socket, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad");
    answer.assign(42, '\0');
    asio::write(socket, asio::buffer(std::string("GET /ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    asio::read(socket, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwide");
}

TEST_F(HttpServerTest, UpgradeRequestsNeverReachTheRoutes) {
    // No websocket endpoint on the path, or no handshake: closed unanswered.
    EXPECT_EQ(get("/boom", {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade"}).clientExit, emptyReply);
    EXPECT_EQ(get("/ab", {"-H", "Upgrade: h2c"}).clientExit, emptyReply);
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
    EXPECT_EQ(get("/ab").body, "wide");
}

TEST_F(HttpServerTest, StopClosesTheListenerAndOpenConnections) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string request = "GET /ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer(42, '\0');
    asio::read(socket, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwide");

    server.stop();
    boost::system::error_code ec;
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);  // the kept-alive connection ends
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(get("/ab").clientExit, connectionRefused);  // nobody listens any more
    server.stop();                                        // a second stop is harmless
}

}  // namespace
