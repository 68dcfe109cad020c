#include "WebTestSupport.hpp"

#include "ostrel/core/ClientBudgets.hpp"

#include "ostrel/testing/Gate.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/web/AnswerWorker.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    settings.bodyBudget = 4096;
    settings.bodyIdleTimeout = 300ms;
    settings.bodyMinRate = 100;
    settings.headerLimit = 2048;
    return settings;
}

class LimitsTest : public ::testing::Test {
protected:
    // Each case's server; these are the small limits.
    virtual ServerSettings settings() const { return smallLimits(); }

    void SetUp() override {
        server = std::make_unique<HttpServer>(loop.context(), settings());
        server->routes().add("^/upload$", "POST",
                             [](Request const& q, Response& r) { r.answer(200, std::to_string(q.body.size())); });
        server->routes().add("^/ping$", "GET", [](Request const&, Response& r) { r.answer(200, "pong"); });
        port = server->start(0);
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    HttpAnswer ping(std::vector<std::string> const& options = {}) { return request("GET", url("/ping"), {}, options); }
    HttpAnswer upload(std::string const& body, std::vector<std::string> const& options = {}) {
        return request("POST", url("/upload"), body, options);
    }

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

    // A connection from the given loopback address that has sent the text
    // and waits for the answer.
    std::unique_ptr<asio::ip::tcp::socket> sendRaw(std::string const& text, char const* from = "127.0.0.1") {
        auto socket = std::make_unique<asio::ip::tcp::socket>(client);
        socket->open(asio::ip::tcp::v4());
        socket->bind({asio::ip::make_address(from), 0});
        socket->connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(*socket, asio::buffer(text));
        return socket;
    }
    // Everything the server sends until it closes the connection.
    static std::string answerOf(asio::ip::tcp::socket& socket) {
        std::string data;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(data), ec);
        return data;
    }
    static std::string announced(std::size_t length) {
        return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    }

    asio::io_context client;
    EventLoop loop;
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
};

TEST_F(LimitsTest, BodiesOverTheLimitAre413AndTheServerGoesOn) {
    EXPECT_EQ(upload(std::string(1024, 'x')).body, "1024");
    for (std::size_t size : {4096, 8 * 1024 * 1024}) {
        // Announced by Content-Length, and sent in chunks without length (a
        // chunked body of unknown size is let in until it passes the limit;
        // the client keeps the final answer after any "100 Continue").
        for (bool chunked : {false, true}) {
            auto const options =
                chunked ? std::vector<std::string>{"-H", "Transfer-Encoding: chunked"} : std::vector<std::string>{};
            EXPECT_EQ(wire(upload(std::string(size, 'x'), options)), TOO_LARGE_413)
                << size << (chunked ? " chunked" : "");
        }
    }
    EXPECT_EQ(ping().body, "pong");
}

TEST_F(LimitsTest, HeadersOverTheLimitCloseTheConnection) {
    auto answer = ping({"-H", "X-Big: " + std::string(4096, 'h')});
    // Closed with the header unread: an empty reply or a reset, never an answer.
    EXPECT_TRUE(answer.clientExit == emptyReply || answer.clientExit == connectionReset) << answer.clientExit;
    EXPECT_EQ(wire(answer), "");
    EXPECT_EQ(ping({"-H", "X-Small: " + std::string(512, 'h')}).body, "pong");
}

TEST_F(LimitsTest, AClientThatNeverFinishesItsHeaderIsClosedAfterTheHeaderTime) {
    std::string received;
    auto seconds = secondsUntilClosed("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", &received);
    EXPECT_EQ(received, "");
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(ping().body, "pong");
}

TEST_F(LimitsTest, AnIdleKeptAliveConnectionIsClosedAfterTheHeaderTime) {
    std::string received;
    auto seconds = secondsUntilClosed("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &received);
    EXPECT_EQ(received, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 3.0);
}

// Bodies held open together may not pass the server's budget, nor one
// address's share of it (an eighth, at least one body of the largest size:
// 1024 bytes here): the body that would gets 503, and the budget comes back
// as requests end. What counts is what has arrived, not what was announced.
// The held bodies pause longer than they would be let.
class BodyBudgetTest : public LimitsTest {
protected:
    ServerSettings settings() const override {
        auto patient = smallLimits();
        patient.bodyIdleTimeout = 60s;
        return patient;
    }
};

TEST_F(BodyBudgetTest, BodiesAreChargedAsTheyArriveWithinTheBudgetAndEachAddresssShare) {
    // Announced, not sent: they hold nothing.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> announcedOnly;
    for (int i = 0; i < 8; ++i) announcedOnly.push_back(sendRaw(announced(1000)));
    EXPECT_EQ(ping().body, "pong");
    EXPECT_EQ(upload(std::string(1000, 'x')).body, "1000") << "announced bodies hold budget";

    // 600 bytes arrived from each of four addresses: 2400 of 4096 held,
    // short of the last quarter kept for newcomers (3072 on).
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    for (auto const* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        held.push_back(sendRaw(announced(1000) + std::string(600, 'x'), from));
    }
    // The server has read the four bodies' bytes once a later request is
    // answered. A second body of the same address is past its share.
    EXPECT_EQ(ping().body, "pong");
    auto pastShare = sendRaw(announced(1000) + std::string(500, 'y'), "127.0.0.5");
    EXPECT_EQ(answerOf(*pastShare), NO_BODY_ROOM_503);
    // Into the newcomers' quarter with more than a newcomer's room, from a
    // fifth address; a chunked body is charged as it grows.
    auto pastBudget = sendRaw(announced(1000) + std::string(800, 'y'), "127.0.0.6");
    EXPECT_EQ(answerOf(*pastBudget), NO_BODY_ROOM_503);
    auto chunkedPast = sendRaw(
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n320\r\n" +
            std::string(800, 'z') + "\r\n",
        "127.0.0.7");
    EXPECT_EQ(answerOf(*chunkedPast), NO_BODY_ROOM_503);
    EXPECT_EQ(ping().body, "pong") << "bodiless requests need no budget";

    // One held body completes and one client goes away: room for more.
    asio::write(*held[0], asio::buffer(std::string(400, 'x')));
    std::string answer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n1000").size(), '\0');
    asio::read(*held[0], asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n1000");
    held[1]->close();
    std::string const fits(1000, 'x');
    ASSERT_TRUE(eventually([&] { return upload(fits).body == "1000"; }));
    EXPECT_EQ(upload(fits, {"-H", "Transfer-Encoding: chunked"}).body, "1000");
}

// Many addresses, each holding a large body that never ends and within
// the room kept for newcomers, fill the whole budget; an ordinary small
// request of another client is still answered, since a small body (a
// quarter of the budget over the connection cap, here 256 KiB / 4 / 64 =
// 1 KiB) is charged to the room of small bodies instead, and a larger one
// still meets the full budget.
class FullBodyBudgetTest : public LimitsTest {
protected:
    static constexpr std::size_t BUDGET = 256 * 1024;
    static constexpr std::size_t HELD_BODY = 8 * 1024;
    ServerSettings settings() const override {
        auto full = smallLimits();
        full.bodyIdleTimeout = 60s;
        full.bodyLimit = 16 * 1024;
        full.bodyBudget = BUDGET;
        full.maxConnections = 64;
        return full;
    }
    // A body of HELD_BODY bytes announced and three quarters of it sent: its
    // text has taken its whole room, HELD_BODY, which is a newcomer's room
    // (the last quarter of the budget over eight).
    std::unique_ptr<asio::ip::tcp::socket> holdLargeBody(std::string const& from) {
        return sendRaw(announced(HELD_BODY) + std::string(HELD_BODY * 3 / 4, '1'), from.c_str());
    }
};

TEST_F(FullBodyBudgetTest, SmallBodiesAreAnsweredWhileLargeBodiesOfManyAddressesHoldTheBudget) {
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> holders;
    for (std::size_t i = 0; i < BUDGET / HELD_BODY; ++i)
        holders.push_back(holdLargeBody("127.0.0." + std::to_string(2 + i)));
    // Full once a body just past a connection's own room is refused: the
    // server has read the holders' bytes.
    ASSERT_TRUE(eventually([&] { return upload(std::string(1025, '1')).status == 503; }, 30s));

    struct Case {
        std::size_t bytes;
        int status;
    };
    for (auto const& c : {Case{2, 200}, Case{600, 200}, Case{1024, 200}, Case{1025, 503}, Case{4096, 503}}) {
        auto const answer = upload(std::string(c.bytes, '1'));
        EXPECT_EQ(answer.status, c.status) << c.bytes << " bytes";
        if (c.status == 200) {
            EXPECT_EQ(answer.body, std::to_string(c.bytes));
        }
    }
    // Chunked, the same within its connection's room.
    EXPECT_EQ(upload(std::string(600, '1'), {"-H", "Transfer-Encoding: chunked"}).body, "600");
}

// The process's body budget, which every server's budget is a share of: a
// server's own budget, however much room it has, does not take bodies past
// what the servers of the process hold together, nor an address group past
// its share of that across the servers. Each server's own budget alone let
// slow bodies on four servers make the process hold four budgets.
class ProcessBodyBudgetTest : public LimitsTest {
protected:
    static constexpr std::size_t PROCESS_BUDGET = 3000;
    static constexpr std::size_t GROUP_SHARE = 1000;
    std::shared_ptr<OstrelIot::ClientBudgets> budgets =
        std::make_shared<OstrelIot::ClientBudgets>(PROCESS_BUDGET, GROUP_SHARE);
    ServerSettings settings() const override {
        auto shared = smallLimits();
        shared.bodyIdleTimeout = 60s;
        shared.clientBudgets = budgets;
        return shared;
    }
    void SetUp() override {
        LimitsTest::SetUp();
        other = std::make_unique<HttpServer>(loop.context(), settings());
        other->routes().add("^/upload$", "POST",
                            [](Request const& q, Response& r) { r.answer(200, std::to_string(q.body.size())); });
        otherPort = other->start(0);
    }
    std::unique_ptr<asio::ip::tcp::socket> sendRawTo(std::uint16_t to, std::string const& text, char const* from) {
        auto socket = std::make_unique<asio::ip::tcp::socket>(client);
        socket->open(asio::ip::tcp::v4());
        socket->bind({asio::ip::make_address(from), 0});
        socket->connect({asio::ip::make_address("127.0.0.1"), to});
        asio::write(*socket, asio::buffer(text));
        return socket;
    }
    std::unique_ptr<HttpServer> other;
    std::uint16_t otherPort = 0;
};

TEST_F(ProcessBodyBudgetTest, BodiesOfEveryServerShareTheProcesssBudgetAndEachGroupsShareOfIt) {
    std::string const refused = NO_BODY_ROOM_503;
    // A body past half of its announced length holds room for all of it:
    // 500 from each of two addresses on one server, 500 from a third on the
    // other, 1500 of the process's 3000, each within its share.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    held.push_back(sendRawTo(port, announced(500) + std::string(300, 'x'), "127.0.0.2"));
    held.push_back(sendRawTo(port, announced(500) + std::string(300, 'x'), "127.0.0.3"));
    held.push_back(sendRawTo(otherPort, announced(500) + std::string(300, 'x'), "127.0.0.4"));
    ASSERT_TRUE(eventually([&] { return budgets->bodies.held() >= 1500; })) << budgets->bodies.held();
    // An address past its share counted over both servers: 500 here and
    // 600 there. Its own server's share (1024 of 4096) would take it.
    auto pastGroupShare = sendRawTo(otherPort, announced(600) + std::string(400, 'y'), "127.0.0.2");
    EXPECT_EQ(answerOf(*pastGroupShare), refused);
    // Past the process's budget with bodies each server alone would take:
    // 1500 + 600 + 600 of 3000, whose last quarter is kept for addresses
    // holding little (ByteBudget's reserve).
    held.push_back(sendRawTo(otherPort, announced(600) + std::string(400, 'z'), "127.0.0.5"));
    ASSERT_TRUE(eventually([&] { return budgets->bodies.held() >= 2100; })) << budgets->bodies.held();
    auto pastProcess = sendRawTo(port, announced(600) + std::string(400, 'z'), "127.0.0.6");
    EXPECT_EQ(answerOf(*pastProcess), refused);
    // What a connection held goes back to the process when it ends.
    held.front()->close();
    ASSERT_TRUE(eventually([&] { return budgets->bodies.held() <= 1600; })) << budgets->bodies.held();
    auto fits = sendRawTo(port, announced(400) + std::string(400, 'w'), "127.0.0.6");
    EXPECT_EQ(answerOf(*fits).substr(0, 15), "HTTP/1.1 200 OK");
}

// Small bodies are charged too, to a room of their own that the servers
// of the process share (ClientBudgets::smallBodies), each address group
// within its share of it across the servers: slow small bodies of one
// client on every server are bounded as large ones are (FullBodyBudgetTest:
// large bodies that fill the body budget still refuse no small one). A small
// body was its connection's own, charged nowhere.
class ProcessSmallBodyTest : public LimitsTest {
protected:
    static constexpr std::size_t SMALL_ROOM = 3000;
    static constexpr std::size_t SMALL_SHARE = 1500;
    std::shared_ptr<OstrelIot::ClientBudgets> budgets = std::make_shared<OstrelIot::ClientBudgets>(
        4096, 2048, OstrelIot::ClientBudgets::ANSWER_BYTES, OstrelIot::ClientBudgets::ANSWER_BYTES_PER_GROUP,
        SMALL_ROOM, SMALL_SHARE);
    // A body within 64 KiB / 4 / 16 = 1 KiB is a small one.
    ServerSettings settings() const override {
        auto shared = smallLimits();
        shared.bodyIdleTimeout = 60s;
        shared.bodyLimit = 4096;
        shared.bodyBudget = 64 * 1024;
        shared.maxConnections = 16;
        shared.clientBudgets = budgets;
        return shared;
    }
    void SetUp() override {
        LimitsTest::SetUp();
        other = std::make_unique<HttpServer>(loop.context(), settings());
        other->routes().add("^/upload$", "POST",
                            [](Request const& q, Response& r) { r.answer(200, std::to_string(q.body.size())); });
        otherPort = other->start(0);
    }
    std::unique_ptr<asio::ip::tcp::socket> sendRawTo(std::uint16_t to, std::string const& text, char const* from) {
        auto socket = std::make_unique<asio::ip::tcp::socket>(client);
        socket->open(asio::ip::tcp::v4());
        socket->bind({asio::ip::make_address(from), 0});
        socket->connect({asio::ip::make_address("127.0.0.1"), to});
        asio::write(*socket, asio::buffer(text));
        return socket;
    }
    std::unique_ptr<HttpServer> other;
    std::uint16_t otherPort = 0;
};

TEST_F(ProcessSmallBodyTest, SmallBodiesAreChargedToTheProcesssRoomOfThemWithinEachGroupsShare) {
    std::string const refused = NO_BODY_ROOM_503;
    // A small body that stops coming holds its room (all of its announced
    // length, once past half of it) in the room of small bodies alone.
    auto first = sendRawTo(port, announced(1000) + std::string(800, 'x'), "127.0.0.2");
    ASSERT_TRUE(eventually([&] { return budgets->smallBodies.heldBy("127.0.0.2") >= 1000; }))
        << budgets->smallBodies.heldBy("127.0.0.2");
    EXPECT_EQ(budgets->bodies.held(), 0u) << "a small body is charged to the body budget";
    // The same client's second on the other server passes its share there.
    auto second = sendRawTo(otherPort, announced(1000) + std::string(800, 'y'), "127.0.0.2");
    EXPECT_EQ(answerOf(*second), refused);

    // Another client's small body on the same server is answered.
    auto small = sendRawTo(port, announced(500) + std::string(500, 's'), "127.0.0.5");
    EXPECT_EQ(answerOf(*small).substr(0, 15), "HTTP/1.1 200 OK");
    // Bodies announced larger go to the body budget from their first byte,
    // whatever the small ones hold: up to where the room kept for
    // newcomers begins (3,072 of 4,096), past it refused.
    auto large = sendRawTo(port, announced(2000) + std::string(1500, 'l'), "127.0.0.3");
    auto larger = sendRawTo(otherPort, announced(1060) + std::string(800, 'l'), "127.0.0.4");
    ASSERT_TRUE(eventually([&] { return budgets->bodies.held() == 3060; })) << budgets->bodies.held();
    EXPECT_EQ(budgets->smallBodies.heldBy("127.0.0.3") + budgets->smallBodies.heldBy("127.0.0.4"), 0u);
    auto pastBudget = sendRawTo(port, announced(1100) + std::string(900, 'p'), "127.0.0.5");
    EXPECT_EQ(answerOf(*pastBudget), refused);

    // What a connection held goes back when it ends.
    first->close();
    EXPECT_TRUE(eventually([&] { return budgets->smallBodies.held() == 0; })) << budgets->smallBodies.held();
}

TEST_F(LimitsTest, ABodyThatStallsEndsItsConnectionAfterTheIdleTime) {
    std::string received;
    auto seconds = secondsUntilClosed(announced(100) + std::string(10, 'x'), &received);
    EXPECT_EQ(received, "");
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 3.0);
}

// A body that keeps coming is read to its end, however long it takes in
// all, as long as it comes at the least rate (100 bytes a second here)
// after its first idle time; one that trickles in slower, a few bytes well
// within each idle time, ends its connection instead of keeping its place
// for the whole body time.
TEST_F(LimitsTest, ABodyThatTricklesBelowTheLeastRateEndsItsConnection) {
    struct Case {
        std::size_t bytesAStep;
        bool answered;
    };
    constexpr std::size_t length = 200;
    for (auto const c : {Case{20, true}, Case{1, false}}) {
        SCOPED_TRACE(c.bytesAStep);
        auto trickle = sendRaw(announced(length));
        trickle->non_blocking(true);
        std::string received;
        boost::system::error_code ec;
        // A step every 50 ms, the client's pace: 400 or 20 bytes a second.
        for (std::size_t sent = 0; sent < length && !ec; sent += c.bytesAStep) {
            std::this_thread::sleep_for(50ms);
            asio::write(*trickle, asio::buffer(std::string(c.bytesAStep, 'x')), ec);
            std::array<char, 256> data{};
            auto const n = trickle->read_some(asio::buffer(data), ec);
            if (ec == asio::error::would_block) ec = {};
            received.append(data.data(), n);
        }
        trickle->non_blocking(false);
        if (!ec) received += answerOf(*trickle);
        EXPECT_EQ(received, c.answered ? "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n200" : "");
    }
}

// A large body is received in pieces and becomes one text of its size:
// with a length, the server holds one and a half times the body at the
// most (its text taken whole once half has come, beside the pieces copied
// in), never a text's room of its last doubling beside the text being
// copied (for a body of 12 MiB: 8 and 16 MiB at once); chunked, the body
// and its pieces as they are joined. The route gets the body byte for byte,
// without room to spare, and work that reads it once the handler has
// returned (on a thread of its own, as a parse off the loop) reads that
// text, not a copy of it.
TEST(LargeBodies, ABodyIsHeldInItsSizeAndAFewPiecesWhileItArrivesIsJoinedAndIsRead) {
    EventLoop loop;
    ServerSettings settings;
    settings.logName = "web-test";
    HttpServer server(loop.context(), settings);
    std::size_t constexpr BODY_BYTES = 12 * 1024 * 1024;
    std::string body(BODY_BYTES, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    struct Received {
        bool same = false;
        std::size_t spare = 0;
    };
    std::promise<Received> received;
    std::mutex readingMutex;
    std::thread reading;
    server.routes().add("^/big$", "POST", [&](Request const& q, Response& r) {
        std::lock_guard lock(readingMutex);
        reading = std::thread([text = q.sharedBody(), later = r.later(), &received, &body] {
            received.set_value({*text == body, text->capacity() - text->size()});
            Response answer;
            answer.answer(200);
            later(std::move(answer));
        });
    });
    auto const port = server.start(0);

    struct Case {
        char const* what;
        bool chunked;
        std::size_t heldAtMost;
    };
    std::size_t constexpr PIECE = 1024 * 1024;
    for (auto const& c : {Case{"with a length", false, BODY_BYTES + BODY_BYTES / 2 + 2 * PIECE},
                          Case{"chunked", true, 2 * BODY_BYTES + 2 * PIECE}}) {
        received = {};
        OstrelIot::Testing::PeakSampler heap(std::chrono::microseconds(200));
        asio::io_context client;
        asio::ip::tcp::socket socket(client);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string head = "POST /big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        if (c.chunked) {
            asio::write(socket, asio::buffer(head + "Transfer-Encoding: chunked\r\n\r\n"));
            std::size_t constexpr CHUNK = 64 * 1024;
            for (std::size_t at = 0; at < body.size(); at += CHUNK) {
                auto const size = std::min(CHUNK, body.size() - at);
                char line[32];
                auto const length = std::snprintf(line, sizeof line, "%zx\r\n", size);
                asio::write(socket, std::vector<asio::const_buffer>{
                                        asio::buffer(line, static_cast<std::size_t>(length)),
                                        asio::buffer(body.data() + at, size), asio::buffer("\r\n", 2)});
            }
            asio::write(socket, asio::buffer(std::string("0\r\n\r\n")));
        } else {
            asio::write(socket, asio::buffer(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
            asio::write(socket, asio::buffer(body));
        }
        auto const got = received.get_future().get();
        {
            std::lock_guard lock(readingMutex);
            reading.join();
        }
        auto const peak = heap.stop();
        std::string answer;
        asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << c.what << ": " << answer;
        EXPECT_TRUE(got.same) << c.what;
        EXPECT_LE(got.spare, 64u) << c.what;
        if (OstrelIot::Testing::HEAP_FIGURES) {
            EXPECT_LE(peak, c.heldAtMost) << c.what;
        }
    }
}

// Larger than what the kernel buffers of both ends of a loopback connection
// take when the client keeps a small receive buffer: its write stays pending.
constexpr std::size_t largeAnswer = 8 * 1024 * 1024;
constexpr std::size_t readAnswer = 1024 * 1024;

// A connection that asks for the path and never reads what comes.
std::unique_ptr<asio::ip::tcp::socket> askAndNeverRead(asio::io_context& client, std::uint16_t port,
                                                       std::string const& path, char const* from = "127.0.0.1") {
    auto socket = std::make_unique<asio::ip::tcp::socket>(client);
    socket->open(asio::ip::tcp::v4());
    // Before connecting, so that the window the client offers stays small.
    socket->set_option(asio::socket_base::receive_buffer_size(4096));
    socket->bind({asio::ip::make_address(from), 0});
    socket->connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(*socket, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    return socket;
}

TEST(AnswerBudget, AnswersWaitingForClientsThatDoNotReadStayWithinTheServersBudget) {
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    constexpr std::size_t budget = 2 * largeAnswer + 2 * readAnswer;
    HttpServer server(loop.context(),
                      ServerSettings{.logName = "web-test", .answerBudget = budget, .answerBytesPerAddress = budget});
    server.routes().add("^/large$", "GET",
                        [](Request const&, Response& r) { r.answer(200, std::string(largeAnswer, 'L')); });
    server.routes().add("^/read/([0-9]+)$", "GET", [](Request const& q, Response& r) {
        r.answer(200, q.pathMatch.at(1) + std::string(readAnswer, 'r'));
    });
    auto const port = server.start(0, "127.0.0.1");
    asio::io_context client;

    // Two answers held for clients that do not read fill the budget but for
    // room for small answers.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> stuck;
    for (std::size_t held = 1; held <= 2; ++held) {
        stuck.push_back(askAndNeverRead(client, port, "/large"));
        EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == held * largeAnswer; }))
            << server.answerWaitingBytes();
    }
    // A third is not held: refused and closed.
    auto refused = askAndNeverRead(client, port, "/large");
    std::string refusal;
    boost::system::error_code ec;
    asio::read(*refused, asio::dynamic_buffer(refusal), ec);
    EXPECT_EQ(refusal.substr(0, NO_ANSWER_ROOM_503.size()), NO_ANSWER_ROOM_503);
    EXPECT_LE(server.answerWaitingBytes(), budget);
    EXPECT_TRUE(log.contains("web-test: Answering 127.0.0.1 with 503 in place of an answer of 8388608 bytes"))
        << log.dump();

    // A client that reads gets its answers whole, on one kept-alive connection.
    asio::ip::tcp::socket reader(client);
    reader.connect({asio::ip::make_address("127.0.0.1"), port});
    for (int round = 0; round < 8; ++round) {
        auto const number = std::to_string(round);
        asio::write(reader, asio::buffer("GET /read/" + number + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        std::string received;
        auto const headEnd = asio::read_until(reader, asio::dynamic_buffer(received), "\r\n\r\n");
        auto const body = number + std::string(readAnswer, 'r');
        ASSERT_EQ(received.substr(0, headEnd),
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        if (received.size() < headEnd + body.size()) {
            asio::read(reader, asio::dynamic_buffer(received),
                       asio::transfer_exactly(headEnd + body.size() - received.size()));
        }
        EXPECT_TRUE(received.substr(headEnd) == body) << "round " << round;
        EXPECT_LE(server.answerWaitingBytes(), budget);
    }

    // What a connection held is given back when it closes.
    stuck.front()->close();
    EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == largeAnswer; })) << server.answerWaitingBytes();
    stuck.push_back(askAndNeverRead(client, port, "/large"));
    EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == 2 * largeAnswer; }))
        << server.answerWaitingBytes();
}

// Work off the loop takes room for its answer before it builds it: past
// the budget it learns so and answers 503 without the bytes existing; room
// taken counts as the answer's when it is written, and room no answer used
// goes back when its request ends.
TEST(AnswerBudget, RoomTakenAheadIsChargedToTheAnswerOrGivenBack) {
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    constexpr std::size_t budget = largeAnswer + readAnswer;
    HttpServer server(loop.context(),
                      ServerSettings{.logName = "web-test", .answerBudget = budget, .answerBytesPerAddress = budget});
    std::vector<std::thread> workers;
    // /built/<room>/<bytes>: takes the room, then answers so many bytes; a
    // request whose room is refused answers 503, one that gives up drops
    // its answer.
    server.routes().add("^/built/([0-9]+)/([0-9]+)$", "GET", [&](Request const& q, Response& r) {
        workers.emplace_back([room = r.room(), later = r.later(), ahead = std::stoul(q.pathMatch.at(1)),
                              bytes = std::stoul(q.pathMatch.at(2))] {
            Response answer;
            if (!room(ahead)) {
                answer.answer(503);
            } else if (bytes == 0) {
                return;
            } else {
                answer.answer(200, std::string(bytes, 'b'));
            }
            later(std::move(answer));
        });
    });
    auto const port = server.start(0, "127.0.0.1");
    asio::io_context client;

    // Held for a client that does not read: the room became the answer's.
    auto stuck = askAndNeverRead(
        client, port, "/built/" + std::to_string(largeAnswer) + "/" + std::to_string(largeAnswer - readAnswer));
    EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == largeAnswer - readAnswer; }))
        << server.answerWaitingBytes();
    // Room past what is left is refused before the answer is built.
    auto const refused =
        request("GET", "http://127.0.0.1:" + std::to_string(port) + "/built/" + std::to_string(3 * readAnswer) + "/1");
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(log.contains("web-test: Answering 127.0.0.1 with 503 in place of an answer of 3145728 bytes"))
        << log.dump();
    // Room no answer used goes back.
    auto const dropped =
        request("GET", "http://127.0.0.1:" + std::to_string(port) + "/built/" + std::to_string(readAnswer) + "/0");
    EXPECT_EQ(dropped.clientExit, emptyReply);
    // An answer larger than its room takes the rest when written.
    auto const grown =
        request("GET", "http://127.0.0.1:" + std::to_string(port) + "/built/1/" + std::to_string(2 * readAnswer));
    EXPECT_EQ(grown.status, 200);
    EXPECT_EQ(grown.body.size(), 2 * readAnswer);
    EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == largeAnswer - readAnswer; }))
        << server.answerWaitingBytes();
    stuck->close();
    EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == 0; })) << server.answerWaitingBytes();
    server.stop();
    loop.runOnLoop([] {});
    for (auto& worker : workers) worker.join();
}

// The status line of the answer the server begins on a connection that
// does not read: a held answer's head comes before its body stalls.
std::string statusLineOf(asio::ip::tcp::socket& socket) {
    std::string received;
    boost::system::error_code ec;
    auto const end = asio::read_until(socket, asio::dynamic_buffer(received), "\r\n", ec);
    return ec ? "read failed: " + ec.message() : received.substr(0, end - 2);
}

// The i-th part of a drained answer: its letter says where it stands.
std::string drainedPart(std::size_t i) { return std::string(256 * 1024, static_cast<char>('a' + i % 26)); }

// An answer whose parts are made on a worker as its connection drains
// (Response::rest): a client that reads gets every part in order, chunked
// over HTTP/1.1 and until the connection ends over HTTP/1.0. Clients that
// never read hold what was made ahead of their connections' writes, half a
// MiB and a part, not the answer's 16 MiB, and never more than their
// connections can hold: the source stops asking and making. A connection
// that closes lets its source go and gives its room back.
TEST(AnswerBudget, AnAnswerMadeAsItsConnectionDrainsHoldsOnlyWhatIsMadeAhead) {
    EventLoop loop;
    HttpServer server(loop.context(), ServerSettings{.logName = "web-test"});
    AnswerWorker worker(OstrelIot::ServiceName{"web-test-parts"});
    constexpr std::size_t partCount = 64;
    std::mutex mutex;
    std::vector<std::weak_ptr<int>> sources;
    server.routes().add("^/drained$", "GET", [&](Request const& q, Response& r) {
        worker.queue(r, [&, client = q.remoteAddress](Response::Later const& later, AnswerWorker::Stopping const&) {
            auto const alive = std::make_shared<int>(0);
            {
                std::lock_guard const lock(mutex);
                sources.push_back(alive);
            }
            Response answer;
            answer.parts.push_back(drainedPart(0));
            answer.rest = worker.partsOf(
                client,
                [alive, next = std::size_t{1}](AnswerWorker::Stopping const&) mutable -> std::optional<std::string> {
                    if (next == partCount) return std::nullopt;
                    return drainedPart(next++);
                });
            later(std::move(answer));
        });
    });
    auto const port = server.start(0, "127.0.0.1");
    std::string whole;
    for (std::size_t i = 0; i < partCount; ++i) whole += drainedPart(i);

    auto const chunked = request("GET", "http://127.0.0.1:" + std::to_string(port) + "/drained");
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
    EXPECT_FALSE(chunked.has("content-length"));
    EXPECT_EQ(chunked.body.size(), whole.size());
    EXPECT_TRUE(chunked.body == whole);

    asio::io_context client;
    asio::ip::tcp::socket old(client);
    old.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(old, asio::buffer(std::string("GET /drained HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")));
    std::string received;
    boost::system::error_code ec;
    asio::read(old, asio::dynamic_buffer(received), ec);
    auto const headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(received.substr(0, headEnd), "HTTP/1.1 200 OK\r\nConnection: close");
    EXPECT_TRUE(received.substr(headEnd + 4) == whole) << received.size() - headEnd - 4;

    constexpr std::size_t stuckCount = 8;
    constexpr std::size_t heldByOne = 512 * 1024 + 256 * 1024;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> stuck;
    for (std::size_t i = 0; i < stuckCount; ++i) {
        stuck.push_back(askAndNeverRead(client, port, "/drained"));
        EXPECT_EQ(statusLineOf(*stuck.back()), "HTTP/1.1 200 OK");
        EXPECT_LE(server.answerWaitingBytes(), stuck.size() * heldByOne);
    }
    EXPECT_LE(server.answerWaitingBytes(), stuckCount * heldByOne);
    stuck.clear();
    EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == 0; })) << server.answerWaitingBytes();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard const lock(mutex);
        return std::all_of(sources.begin(), sources.end(), [](auto const& source) { return source.expired(); });
    })) << "a closed connection's source was kept";
}

// One client that asks for large answers on many connections and reads
// none of them holds at most its address's share of the answer budget (the
// defaults: 16 of 48 MiB): its further answers get 503, and another
// client's answers are still held, or read whole.
TEST(AnswerBudget, OneAddressHoldsAtMostItsShareAndOthersStillGetTheirAnswers) {
    OstrelIot::Testing::LogCapture log;
    EventLoop loop;
    HttpServer server(loop.context(), ServerSettings{.logName = "web-test"});
    server.routes().add("^/large$", "GET",
                        [](Request const&, Response& r) { r.answer(200, std::string(largeAnswer, 'L')); });
    auto const port = server.start(0, "127.0.0.1");
    asio::io_context client;

    std::vector<std::unique_ptr<asio::ip::tcp::socket>> greedy;
    std::size_t held = 0;
    std::string refusal;
    // Twice what the whole budget holds: the old rule let one client take all.
    ServerSettings const defaults;
    for (std::size_t asked = 0; asked < 2 * defaults.answerBudget / largeAnswer && refusal.empty(); ++asked) {
        greedy.push_back(askAndNeverRead(client, port, "/large", "127.0.0.2"));
        auto const status = statusLineOf(*greedy.back());
        if (status == "HTTP/1.1 200 OK") {
            ++held;
        } else {
            refusal = status;
        }
    }
    EXPECT_EQ(refusal, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(held * largeAnswer, defaults.answerBytesPerAddress);
    EXPECT_TRUE(log.contains("those of 127.0.0.2 hold 16777216 bytes, and its share is 16777216 bytes")) << log.dump();

    auto other = askAndNeverRead(client, port, "/large", "127.0.0.3");
    EXPECT_EQ(statusLineOf(*other), "HTTP/1.1 200 OK");
    auto const read = request("GET", "http://127.0.0.1:" + std::to_string(port) + "/large");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body.size(), largeAnswer);
    EXPECT_TRUE(eventually([&] { return server.answerWaitingBytes() == (held + 1) * largeAnswer; }))
        << server.answerWaitingBytes();
}

// A client that asks for costly answers on many connections and reads none
// holds its own requests back, not another client's: past a few of its
// requests waiting for the worker its next ones are refused at once, and the
// worker serves the clients in turn, so that another client's request runs
// next after the one running. A task posted runs after what was queued
// before it, and before what comes after it.
TEST(AnswerWorkerTurns, AClientsManyRequestsWaitTheirTurnsBesideAnotherClients) {
    EventLoop loop;
    HttpServer server(loop.context(), ServerSettings{.logName = "web-test"});
    AnswerWorker worker(OstrelIot::ServiceName{"web-test-work"});
    std::mutex mutex;
    std::vector<std::string> served;
    std::atomic<std::size_t> handled{0};
    OstrelIot::Testing::Gate gate;
    server.routes().add("^/work$", "GET", [&](Request const& q, Response& r) {
        worker.queue(r, [&, client = q.remoteAddress](Response::Later const& later, AnswerWorker::Stopping const&) {
            {
                std::lock_guard const lock(mutex);
                served.push_back(client);
            }
            gate.wait();
            Response answer;
            answer.answer(200, client);
            later(std::move(answer));
        });
        ++handled;
    });
    auto const port = server.start(0, "127.0.0.1");
    asio::io_context client;

    constexpr std::size_t asked = AnswerWorker::MAX_QUEUED_JOBS_PER_ADDRESS + 4;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> greedy;
    for (std::size_t i = 0; i < asked; ++i) greedy.push_back(askAndNeverRead(client, port, "/work", "127.0.7.2"));
    ASSERT_TRUE(eventually([&] { return handled.load() == asked; }));
    EXPECT_EQ(worker.waiting(), AnswerWorker::MAX_QUEUED_JOBS_PER_ADDRESS) << "one address filled the worker's queue";
    auto other = askAndNeverRead(client, port, "/work", "127.0.0.3");
    ASSERT_TRUE(eventually([&] { return handled.load() == asked + 1; }));
    worker.post([&](AnswerWorker::Stopping const&) {
        std::lock_guard const lock(mutex);
        served.emplace_back("posted");
    });
    auto later = askAndNeverRead(client, port, "/work", "127.0.0.4");
    ASSERT_TRUE(eventually([&] { return handled.load() == asked + 2; }));
    gate.open();

    EXPECT_EQ(statusLineOf(*other), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLineOf(*later), "HTTP/1.1 200 OK");
    std::size_t refused = 0;
    for (auto& socket : greedy) refused += statusLineOf(*socket) == "HTTP/1.1 503 Service Unavailable" ? 1 : 0;
    EXPECT_EQ(refused, asked - AnswerWorker::MAX_QUEUED_JOBS_PER_ADDRESS);
    ASSERT_TRUE(eventually([&] { return worker.waiting() == 0; }));
    std::lock_guard const lock(mutex);
    std::vector<std::string> const expected{"127.0.7.2", "127.0.0.3", "127.0.7.2", "127.0.7.2",
                                            "127.0.7.2", "posted",    "127.0.0.4"};
    EXPECT_EQ(served, expected);
}

// Addresses that each hold their share of the worker's queue stop where
// its last quarter begins: a client that has at most one request waiting
// (a newcomer) still gets its request queued, not 503.
TEST(AnswerWorkerTurns, AddressesAtTheirShareLeaveTheLastQuarterToNewcomers) {
    EventLoop loop;
    HttpServer server(loop.context(), ServerSettings{.logName = "web-test"});
    AnswerWorker worker(OstrelIot::ServiceName{"web-test-work"});
    std::atomic<std::size_t> handled{0};
    OstrelIot::Testing::Gate gate;
    server.routes().add("^/work$", "GET", [&](Request const&, Response& r) {
        worker.queue(r, [held = gate.waiter()](Response::Later const& later, AnswerWorker::Stopping const&) {
            held.wait();
            Response answer;
            answer.answer(200, "done");
            later(std::move(answer));
        });
        ++handled;
    });
    auto const port = server.start(0, "127.0.0.1");
    asio::io_context client;
    constexpr auto share = AnswerWorker::MAX_QUEUED_JOBS_PER_ADDRESS;

    // (address, requests): four addresses asking their share, then two
    // newcomers asking two each; what each gets queued.
    struct Asker {
        std::string address;
        std::size_t asks;
        std::size_t queued;
    };
    std::vector<Asker> const askers{{"127.0.8.1", share, share}, {"127.0.8.2", share, share},
                                    {"127.0.8.3", share, share}, {"127.0.8.4", share, 1},
                                    {"127.0.8.5", 2, 1},         {"127.0.8.6", 2, 1}};
    std::vector<std::vector<std::unique_ptr<asio::ip::tcp::socket>>> sockets(askers.size());
    std::size_t asked = 0;
    for (std::size_t a = 0; a < askers.size(); ++a) {
        for (std::size_t i = 0; i < askers[a].asks; ++i) {
            sockets[a].push_back(askAndNeverRead(client, port, "/work", askers[a].address.c_str()));
            ++asked;
            ASSERT_TRUE(eventually([&] { return handled.load() == asked; }));
        }
    }
    EXPECT_EQ(worker.waiting(), 3 * share + 3);
    gate.open();
    for (std::size_t a = 0; a < askers.size(); ++a) {
        std::size_t answered = 0;
        for (auto& socket : sockets[a]) answered += statusLineOf(*socket) == "HTTP/1.1 200 OK" ? 1 : 0;
        EXPECT_EQ(answered, askers[a].queued) << askers[a].address;
    }
    ASSERT_TRUE(eventually([&] { return worker.waiting() == 0; }));
}

TEST(ServerSettings, DefaultsAreTheServersUsualLimits) {
    ServerSettings settings;
    EXPECT_EQ(settings.headerTimeout, 5s);
    EXPECT_EQ(settings.bodyTimeout, 300s);
    EXPECT_EQ(settings.bodyIdleTimeout, 5s);
    EXPECT_EQ(settings.bodyMinRate, 1024u);
    EXPECT_EQ(settings.handshakeTimeout, 5s);
    EXPECT_EQ(settings.bodyLimit, 16u * 1024 * 1024);
    EXPECT_EQ(settings.bodyBudget, 64u * 1024 * 1024);
    EXPECT_EQ(settings.answerBudget, 48u * 1024 * 1024);
    EXPECT_EQ(settings.answerBytesPerAddress, 16u * 1024 * 1024);
    EXPECT_EQ(settings.maxConnections, 512u);
}

}  // namespace
