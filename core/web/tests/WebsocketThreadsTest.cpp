#include "WebTestSupport.hpp"

#include "ostrel/core/ClientBudgets.hpp"

#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/web/Server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;
using namespace std::chrono_literals;

namespace {

// Two servers sharing the process's budget of waiting websocket messages,
// each on a loop of its own, as the operator server and the tag editor run:
// a websocket that holds the room on one is made to let it go on its own
// thread when the other needs it.
struct TwoLoops {
    static constexpr std::size_t processBudget = 1024 * 1024;

    TwoLoops()
        : budgets(std::make_shared<OstrelIot::ClientBudgets>(OstrelIot::ClientBudgets::BODY_BYTES,
                                                             OstrelIot::ClientBudgets::BODY_BYTES_PER_GROUP,
                                                             processBudget, processBudget)),
          first(firstLoop.context(), ServerSettings{.logName = "first", .clientBudgets = budgets}),
          second(secondLoop.context(), ServerSettings{.logName = "second", .clientBudgets = budgets}) {
        first.websockets().add("^/budget$", endpoint("first"));
        second.websockets().add("^/budget$", endpoint("second"));
        firstPort = first.start(0, "127.0.0.1");
        secondPort = second.start(0, "127.0.0.1");
    }

    // A connection is let go on its server's loop, as a service does: its
    // end touches the server's table of connections.
    ~TwoLoops() {
        for (auto const& [loop, server] : {std::pair{&firstLoop, "first-"}, std::pair{&secondLoop, "second-"}}) {
            loop->runOnLoop([&, server = std::string(server)] {
                std::lock_guard lock(mutex);
                std::erase_if(open, [&](auto const& entry) { return entry.first.starts_with(server); });
            });
        }
    }
    TwoLoops(TwoLoops const&) = delete;
    TwoLoops& operator=(TwoLoops const&) = delete;

    WebsocketEndpoint endpoint(std::string const& server) {
        return WebsocketEndpoint{
            .accept = {},
            .onOpen =
                [this, server](WebsocketConnectionPtr const& c) {
                    std::lock_guard lock(mutex);
                    open[server + "-" + c->request().query] = c;
                },
            .onMessage = {},
            .onClose =
                [this, server](WebsocketConnectionPtr const& c) {
                    std::lock_guard lock(mutex);
                    closed.push_back(server + "-" + c->request().query);
                },
        };
    }

    bool opened(std::size_t count) {
        return eventually(
            [&] {
                std::lock_guard lock(mutex);
                return open.size() == count;
            },
            10s);
    }

    bool isClosed(std::string const& name) {
        std::lock_guard lock(mutex);
        return std::find(closed.begin(), closed.end(), name) != closed.end();
    }

    // Sends the payload on the loop of `server` to its websockets whose
    // names start with it and `prefix`; returns the most the budget held.
    std::size_t send(EventLoop& loop, std::string const& server, std::string const& prefix,
                     std::shared_ptr<std::string const> const& payload) {
        std::size_t most = 0;
        loop.runOnLoop([&] {
            std::vector<WebsocketConnectionPtr> receivers;
            {
                std::lock_guard lock(mutex);
                for (auto const& [name, connection] : open) {
                    if (name.starts_with(server + "-" + prefix)) receivers.push_back(connection);
                }
            }
            for (auto const& connection : receivers) {
                connection->send(payload);
                most = std::max(most, budgets->answers.held());
            }
        });
        return most;
    }

    OstrelIot::Testing::LogCapture log;
    // What the handlers keep outlives the loops that run them: a handler
    // may still run after its server is destroyed, until its loop ends.
    std::mutex mutex;
    std::map<std::string, WebsocketConnectionPtr> open;
    std::vector<std::string> closed;
    std::shared_ptr<OstrelIot::ClientBudgets> budgets;
    EventLoop firstLoop;
    EventLoop secondLoop;
    Server<Tcp> first;
    Server<Tcp> second;
    std::uint16_t firstPort = 0;
    std::uint16_t secondPort = 0;
};

std::shared_ptr<std::string const> payload(std::size_t bytes, char fill, int round = 0) {
    auto text = std::to_string(round) + ":";
    text.resize(bytes, fill);
    return std::make_shared<std::string const>(std::move(text));
}

}  // namespace

// The second server's client reads nothing and holds nearly the whole
// budget; a message of the first server that finds no room makes it let go
// on the second server's thread: that client is closed there, the room
// comes back, and the first server's next reader gets its message.
TEST(WebsocketBudgetThreads, AHolderOnAnotherServersThreadLetsGoOnItsOwnThread) {
    TwoLoops servers;
    RawWebsocketClient stuck(servers.secondPort, "stuck");
    RawWebsocketClient early(servers.firstPort, "early");
    ASSERT_TRUE(stuck.opened() && early.opened());
    ASSERT_TRUE(servers.opened(2));

    constexpr std::size_t piece = 32 * 1024;
    std::size_t mostHeld = 0;
    // Filled to within two pieces of the budget: what the loopback
    // connection takes in before it stops is not charged.
    for (int round = 0; round < 4096 && servers.budgets->answers.held() + 3 * piece <= TwoLoops::processBudget;
         ++round) {
        mostHeld = std::max(mostHeld, servers.send(servers.secondLoop, "second", "stuck", payload(piece, 's', round)));
    }
    ASSERT_GT(servers.budgets->answers.held() + 3 * piece, TwoLoops::processBudget) << "the client read what it was sent";
    EXPECT_FALSE(servers.isClosed("second-stuck"));

    mostHeld = std::max(mostHeld, servers.send(servers.firstLoop, "first", "early", payload(4 * piece, 'e')));
    ASSERT_TRUE(eventually([&] { return stuck.endedByServer(); }, 10s)) << servers.log.dump();
    ASSERT_TRUE(eventually([&] { return servers.isClosed("second-stuck"); }, 10s));
    ASSERT_TRUE(eventually([&] { return servers.budgets->answers.held() <= 4 * piece; }, 10s))
        << servers.budgets->answers.held();

    RawWebsocketClient reader(servers.firstPort, "reader");
    ASSERT_TRUE(reader.opened());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(servers.mutex);
        return servers.open.contains("first-reader");
    }));
    auto const message = payload(4 * piece, 'r');
    mostHeld = std::max(mostHeld, servers.send(servers.firstLoop, "first", "reader", message));
    auto const got = reader.readMessages(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got.front(), *message);
    EXPECT_LE(mostHeld, TwoLoops::processBudget);
}

// Both servers send at once, each on its own thread, to a client that reads
// nothing and one that reads: the budget is never passed, a non-reader is
// ended, and what a reader got is every message in order up to its end, if
// it was ended (a reader may be ended while the other thread's non-reader
// has not let go yet; its server then sends no more in this test, so its
// own non-reader may stay).
TEST(WebsocketBudgetThreads, ServersSendingAtOnceKeepTheProcesssBudget) {
    TwoLoops servers;
    RawWebsocketClient stuckFirst(servers.firstPort, "stuck");
    RawWebsocketClient stuckSecond(servers.secondPort, "stuck");
    RawWebsocketClient readerFirst(servers.firstPort, "reader");
    RawWebsocketClient readerSecond(servers.secondPort, "reader");
    ASSERT_TRUE(stuckFirst.opened() && stuckSecond.opened() && readerFirst.opened() && readerSecond.opened());
    ASSERT_TRUE(servers.opened(4));

    constexpr std::size_t piece = 32 * 1024;
    constexpr int rounds = 128;
    std::atomic<std::size_t> mostHeld{0};
    auto side = [&](EventLoop& loop, std::string const& server, RawWebsocketClient& reader) {
        std::vector<std::string> got;
        for (int round = 0; round < rounds; ++round) {
            auto const most = servers.send(loop, server, "", payload(piece, server[0], round));
            for (auto seen = mostHeld.load(); most > seen && !mostHeld.compare_exchange_weak(seen, most);) {
            }
            auto const read = reader.readMessages(1);
            if (read.empty()) break;
            got.push_back(read.front());
        }
        return got;
    };
    auto firstSide = std::async(std::launch::async, side, std::ref(servers.firstLoop), "first", std::ref(readerFirst));
    auto const gotSecond = side(servers.secondLoop, "second", readerSecond);
    auto const gotFirst = firstSide.get();

    EXPECT_LE(mostHeld.load(), TwoLoops::processBudget);
    // Eight times the budget went out: websockets were closed to keep it.
    EXPECT_TRUE(eventually([&] { return stuckFirst.endedByServer() || stuckSecond.endedByServer(); }, 10s))
        << servers.log.dump();
    for (auto const& [server, got] : {std::pair{std::string("first"), gotFirst}, std::pair{std::string("second"), gotSecond}}) {
        for (std::size_t round = 0; round < got.size(); ++round) {
            EXPECT_EQ(got[round], *payload(piece, server[0], static_cast<int>(round))) << server << " round " << round;
        }
        if (got.size() < static_cast<std::size_t>(rounds)) {
            EXPECT_TRUE(servers.isClosed(server + "-reader")) << server;
        }
    }
}
