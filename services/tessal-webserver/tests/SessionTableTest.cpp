// Sessions, their table and the tag push, without a network: websockets are
// stood in for by recording connections.
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/TagDefinitions.hpp"
#include "AlertHandling.hpp"
#include "GridEntryCache.hpp"
#include "HandlingBase.hpp"
#include "SessionManagement.hpp"
#include "TagHandling.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/Gate.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <thread>
#include <tuple>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;
using namespace std::chrono_literals;

namespace {

class RecordingConnection : public Web::WebsocketConnection {
public:
    Web::Request const& request() const override { return upgrade; }
    void send(std::shared_ptr<std::string const> message) override {
        sent.push_back(*message);
        payloads.push_back(std::move(message));
    }
    void close(std::uint16_t code, std::string reason) override { closes.emplace_back(code, std::move(reason)); }
    std::size_t queuedBytes() const override { return unread; }

    Web::Request upgrade;
    // What the peer has not read yet, as the test sets it.
    std::size_t unread = 0;
    std::vector<std::string> sent;
    std::vector<std::shared_ptr<std::string const>> payloads;
    std::vector<std::pair<std::uint16_t, std::string>> closes;
};

// Runs the steps a handling posted to its loop, in order and at most
// `most` of them, as the loop would; the number run.
std::size_t runSteps(std::deque<std::function<void()>>& steps, std::size_t most = SIZE_MAX) {
    std::size_t ran = 0;
    for (; ran < most && !steps.empty(); ++ran) {
        auto step = std::move(steps.front());
        steps.pop_front();
        step();
    }
    return ran;
}

class SessionTableTest : public SystemService::Testing::BrokerTest {
protected:
    void SetUp() override { load({closedHandler}); }
    std::shared_ptr<SessionManagement> table(SessionLimits limits = {}) {
        // The handlings here run on the test's thread, their steps included.
        limits.loopBodyBytes = SIZE_MAX;
        // The sweep runs on the loop's thread: in a test that takes longer
        // than its period (megabytes of messages under a sanitizer) it would
        // walk the table while the test's thread changes it, and end
        // sessions the test still floods. Only a test that drives the table
        // through the loop and sets its own period has one.
        if (limits.sweepPeriod == SessionLimits{}.sweepPeriod) limits.sweepPeriod = std::chrono::hours(1);
        return SessionManagement::create(loop, broker, std::make_shared<SessionIds>(), limits);
    }
    std::size_t closedCount() { return calls(closedHandler).count("onSessionClosed"); }
    std::uint32_t lastClosed() {
        return std::get<0>(calls(closedHandler).lastArguments<std::uint32_t>("onSessionClosed"));
    }

    OstrelIot::Testing::LogCapture log;
    std::shared_ptr<ServiceAsioHandler> loop = std::make_shared<ServiceAsioHandler>(ServiceName{"tessal-webserver"});
    std::shared_ptr<IService> closedHandler = standin("tag-cache");
};

// An alert's text can be long (a tag's text put into it), and every session
// gets the box: the sessions that see the same box in the same language
// share one message.
TEST_F(SessionTableTest, AMessageBoxIsBuiltOnceForTheSessionsThatSeeTheSameBox) {
    auto const sessions = table();
    Web::Router router;
    AlertHandling alerts{broker, router, sessions, std::make_shared<GridEntryCache<Alert>>()};
    Alert alert;
    alert.id = 7;
    alert.definitionNumber = 2001;
    alert.creationTime = TimePoint{std::chrono::milliseconds(1'797'000'000'000)};
    alert.texts = {{0, std::string(64 * 1024, 'r')}, {49, "Pegel hoch"}};
    struct Screen {
        std::optional<std::string> language;
        std::optional<TimePoint> closed;
        std::string expected;
    };
    std::string const inDefault = AlertHandling::createActiveAlertsChangedMessage(alert, 1, "default");
    std::string const inGerman = AlertHandling::createActiveAlertsChangedMessage(alert, 1, "49");
    std::string const empty = AlertHandling::createActiveAlertsChangedMessage(std::nullopt, 0, "default");
    std::vector<Screen> const screens = {
        {std::nullopt, std::nullopt, inDefault},
        {"49", std::nullopt, inGerman},
        {"default", std::nullopt, inDefault},
        {"49", std::nullopt, inGerman},
        {std::nullopt, alert.creationTime, empty},
        {std::nullopt, alert.creationTime - std::chrono::milliseconds(1), inDefault},
    };
    std::vector<std::shared_ptr<RecordingConnection>> connections;
    for (auto const& screen : screens) {
        auto const session = sessions->addSession("127.0.0.1");
        session->language = screen.language;
        session->messageBoxClosed = screen.closed;
        connections.push_back(std::make_shared<RecordingConnection>());
        session->initWebsocketConnection(connections.back());
    }
    alerts.onActiveAlertsUpdated(MessageBoxAlerts::of({alert}));
    std::map<std::string, std::set<std::string const*>> built;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        ASSERT_EQ(connections[i]->sent.size(), 1u) << "screen " << i;
        EXPECT_EQ(connections[i]->sent[0], screens[i].expected) << "screen " << i;
        built[connections[i]->sent[0]].insert(connections[i]->payloads[0].get());
    }
    EXPECT_EQ(built.size(), 3u);
    for (auto const& [text, copies] : built) EXPECT_EQ(copies.size(), 1u) << text.substr(0, 80);
}

TEST_F(SessionTableTest, IdsAreRandomPositive31BitNumbersUniqueAmongLiveSessions) {
    auto const sessions = table({.maxSessions = 5000, .maxSessionsPerAddress = 5000});
    std::set<std::uint32_t> ids;
    for (int i = 0; i < 2000; ++i) {
        auto const id = sessions->addSession("127.0.0.1")->id();
        EXPECT_GT(id, 0u);
        EXPECT_LT(id, 1u << 31);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_GT(*ids.rbegin() - *ids.begin(), 1u << 28) << "spread over the range, not counted up";
}

TEST_F(SessionTableTest, AnEndClosesTheWebsocketAndIsPublishedOnceEvenWhenItsIdIsReused) {
    auto const sessions = table();
    auto const first = sessions->addSession("10.0.0.1");
    auto const connection = std::make_shared<RecordingConnection>();
    first->initWebsocketConnection(connection);

    sessions->removeSession(first);
    sessions->removeSession(first);  // the websocket's late close
    sessions->removeSession(first->id());
    EXPECT_EQ(connection->closes, (std::vector<std::pair<std::uint16_t, std::string>>{{1008, ""}}));
    EXPECT_EQ(closedCount(), 1u);
    EXPECT_EQ(lastClosed(), first->id());
    EXPECT_EQ(sessions->findSession(first->id()), nullptr);
    EXPECT_TRUE(sessions->getCurrentSessionInformation().empty());
}

TEST_F(SessionTableTest, MessagesWaitForTheWebsocketUpToTheirLimitOldestDroppedFirst) {
    auto const sessions = table({.maxPendingMessages = 3});
    auto const session = sessions->addSession("127.0.0.1");
    for (auto const* text : {"a", "b", "c", "d", "e"}) session->sendMessageToClient(std::string(text));
    EXPECT_TRUE(log.contains("Session " + std::to_string(session->id()) +
                             " has 3 messages waiting for its websocket; dropping the oldest"));
    auto const connection = std::make_shared<RecordingConnection>();
    session->initWebsocketConnection(connection);
    session->sendMessageToClient(std::string("f"));
    EXPECT_EQ(connection->sent, (std::vector<std::string>{"c", "d", "e", "f"}));
    EXPECT_TRUE(log.contains("dropped 2 messages before its websocket opened")) << log.dump();
}

// Sessions that drop messages before their websocket opens can be made at
// will: the lines saying so are limited across the server.
TEST_F(SessionTableTest, LinesAboutDroppedMessagesAreLimitedAcrossTheSessions) {
    auto const sessions = table({.maxPendingMessages = 1});
    std::vector<std::shared_ptr<Session>> made;
    for (int i = 0; i < 30; ++i) {
        made.push_back(sessions->addSession("127.0.0." + std::to_string(1 + i % 4)));
        for (auto const* text : {"a", "b"}) made.back()->sendMessageToClient(std::string(text));
    }
    for (std::size_t i = 0; i < made.size(); i += 2)
        made[i]->initWebsocketConnection(std::make_shared<RecordingConnection>());
    for (std::size_t i = 0; i < made.size(); i += 2) {
        for (auto const* text : {"c", "d"}) made[i]->sendMessageToClient(std::string(text));
    }
    for (auto const& session : made) sessions->removeSession(session->id());
    EXPECT_EQ(log.count("messages before its websocket opened"), LogRepeatLimiter::MAX_LINES) << log.dump();
    EXPECT_EQ(log.count("messages for it were dropped while no websocket was open"), LogRepeatLimiter::MAX_LINES)
        << log.dump();
}

// Few messages can be large ones (a grid's change of a row of long texts):
// what waits for a websocket is bounded in bytes too, and a message larger
// than all the room is dropped alone.
TEST_F(SessionTableTest, MessagesWaitingForTheWebsocketAreBoundedInBytes) {
    auto const sessions = table({.maxPendingMessages = 1000});
    auto const session = sessions->addSession("127.0.0.1");
    std::size_t const large = Session::PENDING_BYTE_LIMIT / 4;
    for (char c : std::string("abcdef")) session->sendMessageToClient(std::string(large, c));
    EXPECT_EQ(session->pendingMessageCount(), 4u);
    EXPECT_LE(session->pendingMessageBytes(), Session::PENDING_BYTE_LIMIT);
    session->sendMessageToClient(std::string(Session::PENDING_BYTE_LIMIT + 1, 'z'));
    session->sendMessageToClient(std::string("g"));
    auto const connection = std::make_shared<RecordingConnection>();
    session->initWebsocketConnection(connection);
    ASSERT_EQ(connection->sent.size(), 4u);
    EXPECT_EQ(connection->sent[0][0], 'd');
    EXPECT_EQ(connection->sent[2][0], 'f');
    EXPECT_EQ(connection->sent[3], "g");
    EXPECT_EQ(session->pendingMessageBytes(), 0u);
}

// The sessions of one server share a budget for what waits for their
// websockets. Past it the session that holds the most gives its oldest
// first: sessions that are sent much and never connect cannot take the room
// of the others, which keep at least an even share however long the flood
// goes on. A message larger than a session's share when all hold theirs is
// the one dropped.
TEST_F(SessionTableTest, PastTheServersBudgetTheSessionThatHoldsTheMostGivesFirst) {
    std::size_t const large = Session::PENDING_BYTE_LIMIT / 4;
    auto const sessions = table({.maxPendingMessages = 1000, .pendingBytesPerServer = 2 * Session::PENDING_BYTE_LIMIT});
    auto const flood = [&](std::shared_ptr<Session> const& session, int messages) {
        for (int i = 0; i < messages; ++i) session->sendMessageToClient(std::string(large, 'f'));
    };
    auto const first = sessions->addSession("127.0.0.1");
    auto const second = sessions->addSession("127.0.0.1");
    flood(first, 40);
    flood(second, 40);
    EXPECT_EQ(first->pendingMessageBytes() + second->pendingMessageBytes(), 2 * Session::PENDING_BYTE_LIMIT);

    // Newcomers keep what they are sent, while the flood goes on.
    std::vector<std::shared_ptr<Session>> newcomers;
    for (int i = 0; i < 6; ++i) {
        newcomers.push_back(sessions->addSession("127.0.0.1"));
        newcomers.back()->sendMessageToClient(std::string(large, static_cast<char>('a' + i)));
        flood(first, 10);
        flood(second, 10);
    }
    for (auto const& newcomer : newcomers) {
        EXPECT_EQ(newcomer->pendingMessageCount(), 1u) << "session " << newcomer->id();
        EXPECT_EQ(newcomer->droppedMessageCount(), 0u) << "session " << newcomer->id();
    }
    EXPECT_EQ(first->pendingMessageCount(), 1u) << "an even share of eight";
    EXPECT_EQ(second->pendingMessageCount(), 1u);
    EXPECT_TRUE(log.contains("dropping the oldest of session")) << log.dump();

    // Each holds its share: a message of two shares is dropped itself.
    newcomers.front()->sendMessageToClient(std::string(2 * large, 'z'));
    EXPECT_EQ(newcomers.front()->pendingMessageCount(), 1u);
    EXPECT_EQ(newcomers.front()->droppedMessageCount(), 1u);

    // What a bound websocket took and an ended session held is room again.
    auto const connection = std::make_shared<RecordingConnection>();
    newcomers[1]->initWebsocketConnection(connection);
    EXPECT_EQ(connection->sent, std::vector<std::string>{std::string(large, 'b')});
    sessions->removeSession(newcomers[2]);
    auto const third = sessions->addSession("127.0.0.1");
    third->sendMessageToClient(std::string(large, 'h'));
    third->sendMessageToClient(std::string(large, 'i'));
    EXPECT_EQ(third->pendingMessageCount(), 2u) << "the room of the two that left";
    EXPECT_EQ(first->pendingMessageCount(), 1u);
}

// The room is shared by address, not only by session: many sessions of one
// client, each holding little, cannot make another client's new screen
// give. Past the budget that address gives first, from its largest
// session, and it keeps flooding at its own cost; the newcomer keeps its
// messages.
TEST_F(SessionTableTest, PastTheServersBudgetTheAddressThatHoldsTheMostGivesFirst) {
    std::size_t const large = Session::PENDING_BYTE_LIMIT / 4;
    auto const sessions = table({.maxPendingMessages = 1000, .pendingBytesPerServer = 2 * Session::PENDING_BYTE_LIMIT});
    std::vector<std::shared_ptr<Session>> many;
    for (int i = 0; i < 8; ++i) {
        many.push_back(sessions->addSession("10.0.0.1"));
        many.back()->sendMessageToClient(std::string(large, 'f'));
    }
    auto const heldByMany = [&many] {
        std::size_t bytes = 0;
        for (auto const& session : many) bytes += session->pendingMessageBytes();
        return bytes;
    };
    EXPECT_EQ(heldByMany(), 2 * Session::PENDING_BYTE_LIMIT);

    std::vector<std::shared_ptr<Session>> newcomers;
    for (auto const* address : {"10.0.0.2", "10.0.0.3"}) {
        newcomers.push_back(sessions->addSession(address));
        newcomers.back()->sendMessageToClient(std::string(large, 'a'));
        newcomers.back()->sendMessageToClient(std::string(large, 'b'));
        for (auto const& session : many) session->sendMessageToClient(std::string(large, 'g'));
    }
    for (auto const& newcomer : newcomers) {
        EXPECT_EQ(newcomer->pendingMessageCount(), 2u) << newcomer->remoteAddress();
        EXPECT_EQ(newcomer->droppedMessageCount(), 0u) << newcomer->remoteAddress();
    }
    EXPECT_EQ(heldByMany(), 4 * large) << "the room the two newcomers keep";
    EXPECT_TRUE(log.contains("dropping the oldest of session")) << log.dump();
}

// One session asks every 40 ms until the sweep has ended the silent one. A
// loaded machine may hold the test's thread for longer than the time-out
// between two of its requests: the longest such silence, measured on the
// loop where the sweep runs, decides whether the sweep had to keep it.
TEST_F(SessionTableTest, TheSweepEndsSilentSessionsAndTheLimitEndsTheSilentest) {
    constexpr auto timeout = std::chrono::milliseconds(500);
    auto const sessions = table({.connectionTimeout = 500, .maxSessions = 3, .sweepPeriod = 50ms});
    // No later than the session's own first sign of life.
    auto lastAsked = Session::Clock::now();
    auto const kept = sessions->addSession("127.0.0.1");
    auto const silent = sessions->addSession("127.0.0.1");
    auto longestSilence = Session::Clock::duration::zero();
    // On the loop, between two sweeps: the silence since kept's last request.
    auto const heardOfKept = [&] {
        auto const now = Session::Clock::now();
        longestSilence = std::max(longestSilence, now - lastAsked);
        lastAsked = now;
    };
    bool silentEnded = false;
    for (int i = 0; i < 500 && !silentEnded; ++i) {
        silentEnded = loop->callInContextReturn<bool>([&] {
            heardOfKept();
            sessions->updateLasRequestTime(*kept);
            return sessions->findSession(silent->id()) == nullptr;
        });
        std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(silentEnded) << "the sweep did not end the silent session";
    loop->callInContextReturn<bool>([&] {
        heardOfKept();
        auto keptNow = sessions->findSession(kept->id());
        if (longestSilence <= timeout) {
            EXPECT_NE(keptNow, nullptr) << "the sweep ended a session that asked";
        }
        // Silent past the time-out itself: one in its place.
        if (keptNow == nullptr) keptNow = sessions->addSession("127.0.0.1");

        auto const second = sessions->addSession("127.0.0.1");
        auto const third = sessions->addSession("127.0.0.1");
        std::this_thread::sleep_for(2ms);
        sessions->updateLasRequestTime(*keptNow);
        sessions->updateLasRequestTime(*third);
        auto const fourth = sessions->addSession("127.0.0.1");  // over the limit: the second is the silentest
        EXPECT_EQ(sessions->sessionCount(), 3u);
        EXPECT_EQ(sessions->findSession(second->id()), nullptr);
        EXPECT_NE(sessions->findSession(third->id()), nullptr);
        EXPECT_NE(sessions->findSession(fourth->id()), nullptr);
        return true;
    });
    EXPECT_TRUE(log.contains("3 sessions are open, the most allowed; ending session")) << log.dump();
}

TEST_F(SessionTableTest, AtTheLimitSessionsWithoutWebsocketGoFirstOldestFirstAndLiveWebsocketsNeverGo) {
    auto const sessions = table({.connectionTimeout = 60000, .maxSessions = 3, .sweepPeriod = 1h});
    auto const live = sessions->addSession("10.0.0.1");
    auto const liveConnection = std::make_shared<RecordingConnection>();
    live->initWebsocketConnection(liveConnection);
    auto const older = sessions->addSession("10.0.0.2");
    auto const newer = sessions->addSession("10.0.0.3");

    auto const third = sessions->addSession("10.0.0.4");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(sessions->findSession(older->id()), nullptr) << "the oldest without websocket";
    EXPECT_EQ(lastClosed(), older->id());
    auto const fourth = sessions->addSession("10.0.0.5");
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(sessions->findSession(newer->id()), nullptr);
    EXPECT_EQ(sessions->findSession(live->id()), live);
    EXPECT_TRUE(liveConnection->closes.empty());
    EXPECT_EQ(log.count("sessions are open, the most allowed; ending session"), 1u) << "once per flood";

    // Every place held by a live websocket: the newcomer is refused.
    for (auto const& session : {third, fourth}) {
        session->initWebsocketConnection(std::make_shared<RecordingConnection>());
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sessions->addSession("10.0.0.6"), nullptr);
    EXPECT_EQ(sessions->sessionCount(), 3u);
    EXPECT_EQ(closedCount(), 2u);
    EXPECT_EQ(log.count("3 sessions are open, the most allowed, and all of them have a live websocket; refusing new "
                        "sessions (first from 10.0.0.6)"),
              1u)
        << log.dump();

    // A place that frees up is taken again.
    sessions->removeSession(third);
    EXPECT_NE(sessions->addSession("10.0.0.6"), nullptr);
}

TEST_F(SessionTableTest, AtTheLimitAWebsocketSilentPastTheTimeoutGoesAfterTheSessionsWithoutWebsocket) {
    auto const sessions = table({.connectionTimeout = 1, .maxSessions = 2, .sweepPeriod = 1h});
    auto const silent = sessions->addSession("10.0.0.1");
    auto const silentConnection = std::make_shared<RecordingConnection>();
    silent->initWebsocketConnection(silentConnection);
    auto const unbound = sessions->addSession("10.0.0.2");
    std::this_thread::sleep_for(5ms);  // past the time-out of the silent websocket

    auto const newcomer = sessions->addSession("10.0.0.3");
    EXPECT_EQ(sessions->findSession(unbound->id()), nullptr) << "without websocket first, though younger";
    EXPECT_EQ(sessions->findSession(silent->id()), silent);
    newcomer->initWebsocketConnection(std::make_shared<RecordingConnection>());
    sessions->addSession("10.0.0.4");
    EXPECT_EQ(sessions->findSession(silent->id()), nullptr);
    EXPECT_EQ(silentConnection->closes, (std::vector<std::pair<std::uint16_t, std::string>>{{1008, ""}}));
}

// One address opening sessions as fast as it can ends its own beyond its
// share of 64, never a newcomer's that waits for its websocket; with live
// screens on all 64 it is refused. Addresses that take their shares leave
// the last quarter of the table to addresses holding at most 31.
TEST_F(SessionTableTest, AnAddressPastItsShareEndsOnlyItsOwnSessionsAndNewcomersFindRoom) {
    auto const sessions = table({.connectionTimeout = 60000, .sweepPeriod = 1h});
    auto const newcomer = sessions->addSession("10.0.0.1");
    std::vector<std::shared_ptr<Session>> flood;
    for (int i = 0; i < 3000; ++i) {
        auto session = sessions->addSession("10.0.0.66");
        ASSERT_NE(session, nullptr) << "session " << i << ": its own sessions without websocket make room";
        flood.push_back(std::move(session));
    }
    EXPECT_EQ(sessions->findSession(newcomer->id()), newcomer) << "after 3,000 sessions of another address";
    EXPECT_EQ(sessions->sessionCount(), 65u);
    EXPECT_TRUE(
        log.contains("tessal-webserver: 64 sessions of 10.0.0.66 are open, the most it may hold now (65 of "
                     "1000 open, the last 250 kept for addresses holding at most 31); ending its session"))
        << log.dump();

    // Its 64 live screens stay; it gets no more.
    std::vector<std::shared_ptr<Session>> live;
    for (auto const& session : flood) {
        if (sessions->findSession(session->id()) != session) continue;
        session->initWebsocketConnection(std::make_shared<RecordingConnection>());
        live.push_back(session);
    }
    ASSERT_EQ(live.size(), 64u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sessions->addSession("10.0.0.66"), nullptr);
    for (auto const& session : live) EXPECT_EQ(sessions->findSession(session->id()), session) << "a live screen";
    EXPECT_TRUE(
        log.contains("tessal-webserver: 64 sessions of 10.0.0.66 are open, all of them with a live "
                     "websocket, and it may open no more now"))
        << log.dump();

    // Eleven more addresses take their shares up to where the last quarter
    // begins (10 x 64 + 45); a new address still opens sessions there.
    for (int address = 2; address <= 12; ++address) {
        for (int i = 0; i < 100; ++i) sessions->addSession("10.0.1." + std::to_string(address));
    }
    EXPECT_EQ(sessions->sessionCount(), 750u);
    for (int i = 0; i < 31; ++i) {
        EXPECT_NE(sessions->addSession("10.0.2.1"), nullptr) << "a newcomer's session " << i;
    }
    EXPECT_EQ(sessions->sessionCount(), 781u);
    EXPECT_EQ(sessions->findSession(newcomer->id()), newcomer);
}

TEST(HandlingBaseTest, SessionIdsAreReadOnlyAsTheServerWritesThem) {
    using H = HandlingBase;
    EXPECT_EQ(H::parseUnsigned("42"), 42u);
    EXPECT_EQ(H::parseUnsigned("6417906021802497"), 6417906021802497u);
    EXPECT_EQ(H::parseUnsigned("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(H::parseUnsigned("0"), 0u);
    for (auto const* text : {"18446744073709551616", "x1", "", "  42", "42abc", "42 ", "+7", "-1", "7.0", "7e0",
                             "0x7", "-18440326167687749119", "000000000000000000007", "07", "\t7"}) {
        EXPECT_EQ(H::parseUnsigned(text), std::nullopt) << text;
    }
    EXPECT_EQ(H::extractParameterFromQuery("a=1&sessionId=7&b=2", "sessionId"), "7");
    EXPECT_EQ(H::extractParameterFromQuery("sessionId=7&sessionId=8", "sessionId"), "7");
    EXPECT_EQ(H::extractParameterFromQuery("sessionId=&sessionId=8", "sessionId"), "8");
    EXPECT_EQ(H::extractParameterFromQuery("xsessionId=7", "sessionId"), "7");
    EXPECT_EQ(H::extractParameterFromQuery("sessionId=%37", "sessionId"), "%37");
    EXPECT_EQ(H::extractParameterFromQuery("SessionID=7", "sessionId"), std::nullopt);
    EXPECT_EQ(H::extractParameterFromQuery("sessionId=", "sessionId"), std::nullopt);
}

class TagPushTest : public SessionTableTest {
protected:
    // A tag cache that knows the tags registrations name: elements of tags
    // that do not exist are not kept.
    void SetUp() override {
        load({closedHandler, cache});
        cache->start({});
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
            {OstrelIot::Testing::tagDefinition("2_1", "A", TagType::Numeric, 0, 0.0),
             OstrelIot::Testing::tagDefinition("2_2", "B", TagType::Numeric, 0, 0.0)});
    }
    void TearDown() override { cache->stop(); }

    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<SessionManagement> sessions = table();
    Web::Router router;
    TagHandling tags{broker, router, sessions, true};

    // Opened from the given address, as a client there.
    std::pair<std::shared_ptr<Session>, std::shared_ptr<RecordingConnection>> session(
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> const& registered,
        std::string const& from = "127.0.0.1") {
        auto const session = sessions->addSession(from);
        auto registrations = std::make_shared<Registrations>();
        for (auto const& [id, indexes] : registered) {
            for (auto const index : indexes) registrations->add(id, index);
        }
        session->registrations = registrations;
        auto const connection = std::make_shared<RecordingConnection>();
        session->initWebsocketConnection(connection);
        return {session, connection};
    }
    static TagFieldValue field(std::uint32_t index, TagValue value, TagState state = TagState::OK) {
        return TagFieldValue{index, std::move(value), {}, state};
    }
    static std::string message(std::string const& values) {
        return R"({"options":{"tagValues":[)" + values + R"(]},"type":"tagUpdate"})";
    }
};

// A batch mixes one screen's local write with everybody's values: the other
// screens of the same registrations still share one message, and a long
// text in it is not copied once per session.
TEST_F(TagPushTest, ABatchWithOneScreensLocalValueIsStillSharedByTheOtherScreens) {
    auto const [a, toA] = session({{"2_1", {0}}, {"3_5", {0}}});
    auto const [b, toB] = session({});
    auto const [c, toC] = session({});
    b->registrations = a->registrations;
    c->registrations = a->registrations;
    std::string const text(64 * 1024, 't');
    auto batch = std::make_shared<std::vector<TagUpdate>>();
    batch->push_back({"2_1", "A", std::nullopt, {field(0, text)}});
    batch->push_back({"3_5", "Local", a->id(), {field(0, 7.0)}});
    tags.onTagUpdated(batch);

    std::string const global = R"({"Error":1,"UniqueId":"2_1_0","Value":")" + text + R"("})";
    std::string const local = R"({"Error":1,"UniqueId":"3_5_0","Value":7.0})";
    EXPECT_EQ(toA->sent, std::vector<std::string>{message(global + "," + local)});
    EXPECT_EQ(toB->sent, std::vector<std::string>{message(global)});
    EXPECT_EQ(toC->sent, std::vector<std::string>{message(global)});
    ASSERT_EQ(toB->payloads.size(), 1u);
    ASSERT_EQ(toC->payloads.size(), 1u);
    EXPECT_EQ(toB->payloads[0], toC->payloads[0]) << "one message for both, not a copy each";
}

// Indexes below 64 are kept as bits, the others in a set: both sides of the
// border, and an index near a bit's neighbour, are told apart.
TEST_F(TagPushTest, ElementsOfLongArraysAreFoundOnBothSidesOfTheBitBorder) {
    auto const [a, toA] = session({{"2_7", {1, 63, 64, 1000}}});
    auto const [b, toB] = session({{"2_7", {1, 63, 64, 1000}}});
    EXPECT_TRUE(a->registrations->sameAs(*b->registrations));

    auto batch = std::make_shared<std::vector<TagUpdate>>();
    std::vector<TagFieldValue> fields;
    for (std::uint32_t index : {0U, 1U, 2U, 62U, 63U, 64U, 65U, 999U, 1000U}) fields.push_back(field(index, 1.0));
    batch->push_back({"2_7", "Long", std::nullopt, fields});
    tags.onTagUpdated(batch);

    EXPECT_EQ(toA->sent, std::vector<std::string>{message(R"({"Error":1,"UniqueId":"2_7_1","Value":1.0},)"
                                                          R"({"Error":1,"UniqueId":"2_7_63","Value":1.0},)"
                                                          R"({"Error":1,"UniqueId":"2_7_64","Value":1.0},)"
                                                          R"({"Error":1,"UniqueId":"2_7_1000","Value":1.0})")});
    auto const [c, toC] = session({{"2_7", {1, 63, 64}}});
    EXPECT_FALSE(c->registrations->sameAs(*a->registrations));
    EXPECT_FALSE(c->registrations->contains("2_7", 1000));
    EXPECT_FALSE(c->registrations->contains("2_7", 0));
}

TEST_F(TagPushTest, EachSessionGetsOneMessageWithItsRegisteredElementsOnly) {
    auto const [a, toA] = session({{"2_1", {0, 2}}, {"3_1", {0}}, {"2_9", {0}}});
    auto const [b, toB] = session({{"2_1", {1}}});
    auto const [idle, toIdle] = session({});
    auto const [c, toC] = session({{"2_5", {0}}});

    auto batch = std::make_shared<std::vector<TagUpdate>>();
    batch->push_back(
        {"2_1", "Zones", std::nullopt, {field(0, 4.0), field(1, -0.5, TagState::COMMUNICATION_ERROR), field(2, 1e21)}});
    batch->push_back({"3_1", "Text", std::nullopt, {field(0, "a\"b\\c\n\x01\t\b\f\r\x1f z")}});
    batch->push_back({"2_9", "Local", c->id(), {field(0, 1.0)}});  // another session's local value
    batch->push_back({"2_5", "Bad", std::nullopt, {field(0, std::nan(""))}});
    batch->push_back({"2_5", "Bad", std::nullopt, {field(0, std::string("\xff"))}});
    tags.onTagUpdated(batch);

    EXPECT_EQ(toA->sent,
              std::vector<std::string>{
                  message(R"({"Error":1,"UniqueId":"2_1_0","Value":4.0},{"Error":1,"UniqueId":"2_1_2","Value":1e+21},)"
                          R"({"Error":1,"UniqueId":"3_1_0","Value":"a\"b\\c\n\u0001\t\b\f\r\u001f z"})")});
    EXPECT_EQ(toB->sent, std::vector<std::string>{message(R"({"Error":-2,"UniqueId":"2_1_1","Value":-0.5})")});
    EXPECT_TRUE(toIdle->sent.empty());
    EXPECT_EQ(toC->sent,
              std::vector<std::string>{message(
                  R"({"Error":1,"UniqueId":"2_5_0","Value":null},{"Error":1,"UniqueId":"2_5_0","Value":null})")});

    // The next batch is written afresh.
    auto next = std::make_shared<std::vector<TagUpdate>>();
    next->push_back({"2_9", "Local", a->id(), {field(0, 3.0)}});
    next->push_back({"2_1", "Zones", std::nullopt, {field(1, 2.0)}});
    tags.onTagUpdated(next);
    EXPECT_EQ(toA->sent.back(), message(R"({"Error":1,"UniqueId":"2_9_0","Value":3.0})"));
    EXPECT_EQ(toB->sent.back(), message(R"({"Error":1,"UniqueId":"2_1_1","Value":2.0})"));
}

// The registered tag that followed the one found last is tried first: a
// batch in another order, and one after the session registered anew, still
// find the right elements.
TEST_F(TagPushTest, ElementsAreFoundWhateverTheOrderOfTheBatches) {
    auto const [a, toA] = session({{"2_1", {0}}, {"2_2", {1}}});
    auto batch = [](std::vector<std::string> const& ids) {
        auto updates = std::make_shared<std::vector<TagUpdate>>();
        for (auto const& id : ids) updates->push_back({id, "", std::nullopt, {field(0, 1.0), field(1, 2.0)}});
        return updates;
    };
    tags.onTagUpdated(batch({"2_1", "2_2"}));
    tags.onTagUpdated(batch({"2_2", "2_1"}));
    auto registrations = std::make_shared<Registrations>();
    registrations->add("2_2", 0);
    a->registrations = registrations;
    tags.onTagUpdated(batch({"2_2", "2_1"}));
    EXPECT_EQ(toA->sent,
              (std::vector<std::string>{
                  message(R"({"Error":1,"UniqueId":"2_1_0","Value":1.0},{"Error":1,"UniqueId":"2_2_1","Value":2.0})"),
                  message(R"({"Error":1,"UniqueId":"2_2_1","Value":2.0},{"Error":1,"UniqueId":"2_1_0","Value":1.0})"),
                  message(R"({"Error":1,"UniqueId":"2_2_0","Value":1.0})")}));
}

TEST_F(TagPushTest, SessionsThatShowTheSameScreenShareOneMessage) {
    auto registerTags = [&](std::shared_ptr<Session> const& session, std::string const& body) {
        Web::Request request;
        request.body = body;
        Web::Response response;
        tags.onRegisterTags(request, response, session);
        return response.status;
    };
    auto const [a, toA] = session({});
    auto const [b, toB] = session({});
    auto const [c, toC] = session({});
    EXPECT_EQ(registerTags(a, R"({"tagIds":["2_1_0","2_2_0"]})"), 200);
    EXPECT_EQ(registerTags(b, R"({"tagIds":["2_2_0","2_1_0","2_1_0"]})"), 200);
    EXPECT_EQ(registerTags(c, R"({"tagIds":["2_1_0","x"]})"), 400);
    EXPECT_EQ(a->registrations, b->registrations) << "same elements in another order";
    EXPECT_TRUE(c->registrations->contains("2_1", 0)) << "what was read before the failure stays";
    EXPECT_FALSE(c->registrations->contains("2_2", 0));
    // The current values each registration sent are not looked at here.
    for (auto const& sent : {toA, toB, toC}) {
        sent->sent.clear();
        sent->payloads.clear();
    }

    auto batch = std::make_shared<std::vector<TagUpdate>>();
    batch->push_back({"2_1", "A", std::nullopt, {field(0, 1.0)}});
    batch->push_back({"2_2", "B", std::nullopt, {field(0, 2.0)}});
    tags.onTagUpdated(batch);
    ASSERT_EQ(toA->payloads.size(), 1u);
    ASSERT_EQ(toB->payloads.size(), 1u);
    EXPECT_EQ(toA->payloads[0], toB->payloads[0]) << "one message, written once";
    EXPECT_EQ(toC->sent, std::vector<std::string>{message(R"({"Error":1,"UniqueId":"2_1_0","Value":1.0})")});

    // A batch with a session-local value is written per session.
    auto local = std::make_shared<std::vector<TagUpdate>>();
    local->push_back({"2_2", "B", a->id(), {field(0, 3.0)}});
    local->push_back({"2_1", "A", std::nullopt, {field(0, 4.0)}});
    tags.onTagUpdated(local);
    EXPECT_EQ(toA->sent.back(),
              message(R"({"Error":1,"UniqueId":"2_2_0","Value":3.0},{"Error":1,"UniqueId":"2_1_0","Value":4.0})"));
    EXPECT_EQ(toB->sent.back(), message(R"({"Error":1,"UniqueId":"2_1_0","Value":4.0})"));
}

// A registration's first values are read from the tag cache (stood in for
// here), newer than the batches published before and still waiting.
class RegistrationSnapshotTest : public SessionTableTest {
protected:
    // A handling whose steps of the loop wait in `steps` until run.
    std::unique_ptr<TagHandling> stepped(std::shared_ptr<SessionManagement> const& sessions) {
        steps.clear();
        auto const queue = [this](std::function<void()> step) { steps.push_back(std::move(step)); };
        return std::make_unique<TagHandling>(
            broker, routers.emplace_back(), sessions, true, queue,
            [queue](std::chrono::milliseconds, std::function<void()> step) { queue(std::move(step)); });
    }
    void run(std::size_t most = SIZE_MAX) { runSteps(steps, most); }
    std::pair<std::shared_ptr<Session>, std::shared_ptr<RecordingConnection>> screen(
        std::shared_ptr<SessionManagement> const& sessions) {
        auto const session = sessions->addSession("127.0.0.1");
        auto const connection = std::make_shared<RecordingConnection>();
        session->initWebsocketConnection(connection);
        return {session, connection};
    }
    std::deque<std::function<void()>> steps;
    std::deque<Web::Router> routers;
    // Runs the step on the loop and waits for it.
    void onLoop(std::function<void()> const& step) {
        loop->callInContextReturn<bool>([&step] {
            step();
            return true;
        });
    }
    // A handling as the server has it, every step of it on the loop (make
    // it there), and a session whose websocket is `connection`.
    std::pair<std::unique_ptr<TagHandling>, std::shared_ptr<Session>> handlingOnTheLoop(
        std::shared_ptr<SessionManagement> const& sessions, std::shared_ptr<RecordingConnection> const& connection) {
        auto const post = [this](std::function<void()> step) { loop->callInContext(std::move(step)); };
        auto handling = std::make_unique<TagHandling>(
            broker, routers.emplace_back(), sessions, true, post,
            [this](std::chrono::milliseconds delay, std::function<void()> step) {
                loop->callInContextTimer(static_cast<unsigned long long>(delay.count()), std::move(step));
            });
        auto session = sessions->addSession("127.0.0.1");
        session->initWebsocketConnection(connection);
        return {std::move(handling), std::move(session)};
    }
    // The values of element 2_1_0 in the messages sent, in order.
    static std::vector<double> shown(RecordingConnection const& connection) {
        std::vector<double> values;
        for (auto const& sent : connection.sent) {
            auto const parsed = nlohmann::json::parse(sent);
            for (auto const& value : parsed["options"]["tagValues"]) {
                if (value["UniqueId"] == "2_1_0") values.push_back(value["Value"].get<double>());
            }
        }
        return values;
    }
};

// An older element of a batch queued before the registration read its values
// never follows the screen's first value, whether the batch still waited in
// the loop's queue or behind a large batch being taken in steps. Another
// screen of the same element gets every batch as ever, and a batch after the
// snapshot is taken as it comes, older or not.
TEST_F(RegistrationSnapshotTest, BatchesQueuedBeforeTheSnapshotDoNotUndoIt) {
    TimePoint const t0{std::chrono::hours(24 * 365 * 50)};
    auto const batch = [](double value, TimePoint time, int before = 0) {
        auto made = std::make_shared<std::vector<TagUpdate>>();
        for (int i = 0; i < before; ++i) {
            made->push_back({"2_" + std::to_string(100 + i), "T", std::nullopt, {TagFieldValue{0, 1.0, time}}});
        }
        made->push_back({"2_1", "A", std::nullopt, {TagFieldValue{0, value, time}}});
        return made;
    };
    calls(closedHandler)
        .setAnswer("readElements", std::vector<Tag>{Tag{"2_1", "A", {TagFieldValue{0, 30.0, t0 + 2s}}}});
    struct Case {
        char const* what;
        int largeBatch;  // updates of a batch being taken as the screen registers
        std::vector<double> other;
    };
    Case const cases[] = {
        {"in the loop's queue", 0, {20.0, 40.0}},
        {"behind a batch being taken", 3 * static_cast<int>(TagHandling::SLICE), {10.0, 20.0, 40.0}},
    };
    for (auto const& c : cases) {
        auto const sessions = table();
        auto const handling = stepped(sessions);
        auto const [other, toOther] = screen(sessions);
        auto registrations = std::make_shared<Registrations>();
        registrations->add("2_1", 0);
        other->registrations = registrations;
        auto const [a, toA] = screen(sessions);

        if (c.largeBatch > 0) handling->onTagUpdated(batch(10.0, t0, c.largeBatch));
        Web::Request request;
        request.body = R"({"tagIds":["2_1_0"]})";
        Web::Response response;
        handling->onRegisterTags(request, response, a);
        ASSERT_EQ(response.status, 200) << c.what;
        // Published before the registration read the values: the loop
        // takes it only now.
        handling->onTagUpdated(batch(20.0, t0 + 1s));
        run();
        handling->onTagUpdated(batch(40.0, t0 + 1s));
        run();

        EXPECT_EQ(shown(*toA), (std::vector<double>{30.0, 40.0})) << c.what;
        EXPECT_EQ(shown(*toOther), c.other) << c.what;
    }
}

// A registration whose body is large is parsed, checked and read from the
// tag cache off the loop: the loop answers a write meanwhile, and then puts
// the registration in place. A batch the loop looked at while the values
// were read, newer than what was read, still reaches the screen: its value
// is the screen's first, not the older one read.
TEST_F(RegistrationSnapshotTest, ALargeRegistrationIsReadOffTheLoopWhileAWriteIsAnswered) {
    TimePoint const t0{std::chrono::hours(24 * 365 * 50)};
    constexpr std::uint32_t TRACE = 2000;
    std::vector<Tag> read{Tag{"2_1", "A", {TagFieldValue{0, 30.0, t0}}}, Tag{"2_9", "Trace", {}}};
    for (std::uint32_t i = 0; i < TRACE; ++i) read[1].values.emplace_back(i, static_cast<double>(i), t0);
    calls(closedHandler).setAnswer("readElements", read);
    auto ids = nlohmann::json::array({"2_1_0"});
    for (std::uint32_t i = 0; i < TRACE; ++i) ids.push_back("2_9_" + std::to_string(i));
    auto const body = nlohmann::json{{"tagIds", ids}}.dump();
    ASSERT_GT(body.size(), RequestWorker::LOOP_BODY_BYTES);

    // As the server has them: everything of the handling on the loop.
    auto const sessions = SessionManagement::create(loop, broker, std::make_shared<SessionIds>(), {});
    std::unique_ptr<TagHandling> handling;
    std::shared_ptr<Session> a;
    auto const toA = std::make_shared<RecordingConnection>();
    onLoop([&] { std::tie(handling, a) = handlingOnTheLoop(sessions, toA); });

    std::promise<Web::Response> registered;
    onLoop([&] {
        Web::Request request;
        request.body = body;
        Web::Response response;
        response.answerLater = [&registered](Web::Response&& answer) { registered.set_value(std::move(answer)); };
        handling->onRegisterTags(request, response, a);
        EXPECT_TRUE(response.deferred()) << "not answered within the route";
        handling->onTagUpdated(std::make_shared<std::vector<TagUpdate>>(
            std::vector<TagUpdate>{{"2_1", "A", std::nullopt, {TagFieldValue{0, 50.0, t0 + 1s}}}}));
        Web::Request write;
        write.body = R"({"tagId":"2_1_0","value":7})";
        Web::Response written;
        handling->onWriteTag(write, written, a);
        EXPECT_FALSE(written.deferred());
        EXPECT_EQ(written.status, 200);
        EXPECT_TRUE(toA->sent.empty()) << "nothing of the registration sent yet";
    });
    auto answer = registered.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get().body, R"({"d":null})");

    // Every value once, the newer one of element 2_1_0 among them.
    std::map<std::string, nlohmann::json> values;
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            bool all = false;
            onLoop([&] {
                values.clear();
                for (auto const& sent : toA->sent) {
                    auto const parsed = nlohmann::json::parse(sent);
                    for (auto const& value : parsed["options"]["tagValues"]) values[value["UniqueId"]] = value["Value"];
                }
                all = values.size() == TRACE + 1;
            });
            return all;
        },
        60s));
    EXPECT_EQ(values["2_1_0"], 50.0);
    EXPECT_EQ(values["2_9_1999"], 1999.0);
    onLoop([&] { EXPECT_EQ(shown(*toA), std::vector<double>{50.0}); });
    onLoop([&] { handling.reset(); });
}

// While a registration's values are read off the loop (the worker busy
// with other requests), the batches the loop looks at meanwhile are kept
// for it within their bound in bytes, not by their count: a flood of long
// texts lets the oldest go. The registration then reads its values afresh,
// and the screen shows the newest value of every element.
TEST_F(RegistrationSnapshotTest, BatchesKeptForAReadingStayWithinTheirBytesAndTheScreenGetsTheNewestValues) {
    constexpr std::uint32_t ELEMENTS = 64;
    constexpr int BATCHES = 48;  // each some 1 MiB of texts
    TimePoint const t0{std::chrono::hours(24 * 365 * 50)};
    auto const text = [](int batch) { return std::string(16 * 1024, static_cast<char>('a' + batch % 26)); };
    auto const values = [&](int batch) {
        std::vector<TagFieldValue> texts;
        for (std::uint32_t index = 0; index < ELEMENTS; ++index) {
            texts.push_back(TagFieldValue{index, text(batch), t0 + std::chrono::seconds(batch)});
        }
        return texts;
    };
    // The tag cache holds the newest values.
    calls(closedHandler).setAnswer("readElements", std::vector<Tag>{Tag{"3_1", "Texts", values(0)}});
    // Large enough to be read off the loop.
    auto ids = nlohmann::json::array();
    while (ids.dump().size() <= RequestWorker::LOOP_BODY_BYTES) {
        for (std::uint32_t index = 0; index < ELEMENTS; ++index) ids.push_back("3_1_" + std::to_string(index));
    }

    auto const sessions = SessionManagement::create(loop, broker, std::make_shared<SessionIds>(), {});
    std::unique_ptr<TagHandling> handling;
    std::shared_ptr<Session> a;
    auto const toA = std::make_shared<RecordingConnection>();
    onLoop([&] { std::tie(handling, a) = handlingOnTheLoop(sessions, toA); });
    OstrelIot::Testing::Gate busy;
    sessions->requests().post([done = busy.waiter()] {
        done.wait();
        return std::function<void()>([] {});
    });
    std::promise<Web::Response> registered;
    onLoop([&] {
        Web::Request request;
        request.body = nlohmann::json{{"tagIds", ids}}.dump();
        Web::Response response;
        response.answerLater = [&registered](Web::Response&& answer) { registered.set_value(std::move(answer)); };
        handling->onRegisterTags(request, response, a);
        EXPECT_TRUE(response.deferred());
    });

    std::vector<std::weak_ptr<std::vector<TagUpdate> const>> flood;
    std::size_t mostAlive = 0;
    for (int i = 0; i < BATCHES; ++i) {
        calls(closedHandler).setAnswer("readElements", std::vector<Tag>{Tag{"3_1", "Texts", values(i)}});
        auto batch = std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{{"3_1", "Texts", std::nullopt, values(i)}});
        flood.push_back(batch);
        onLoop([&, batch = std::move(batch)]() mutable { handling->onTagUpdated(std::exchange(batch, nullptr)); });
        auto const alive = std::count_if(flood.begin(), flood.end(), [](auto const& held) { return !held.expired(); });
        mostAlive = std::max<std::size_t>(mostAlive, alive);
    }
    busy.open();
    auto answer = registered.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200);
    EXPECT_LE(mostAlive * ELEMENTS * text(0).size(), TagHandling::BYTES_SINCE_READ) << mostAlive << " batches";

    std::map<std::string, std::string> shown;
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            bool all = false;
            onLoop([&] {
                shown.clear();
                for (auto const& sent : toA->sent) {
                    auto const parsed = nlohmann::json::parse(sent);
                    for (auto const& value : parsed["options"]["tagValues"]) {
                        shown[value["UniqueId"].get<std::string>()] = value["Value"].get<std::string>();
                    }
                }
                all = shown.size() == ELEMENTS && std::all_of(shown.begin(), shown.end(), [&](auto const& each) {
                          return each.second == text(BATCHES - 1);
                      });
            });
            return all;
        },
        60s));
    onLoop([&] { handling.reset(); });
}

// A value pushed while a registration's first values are still being sent,
// slice by slice or held while the websocket has no room, is newer than the
// first value not sent yet: the screen ends with the pushed value.
TEST_F(RegistrationSnapshotTest, AValuePushedBeforeItsFirstValueWasSentIsNotUndoneByIt) {
    TimePoint const t0{std::chrono::hours(24 * 365 * 50)};
    // Four slices of first values; the pushed element is in the last.
    constexpr int TAGS = 3500;
    std::vector<Tag> read;
    auto ids = nlohmann::json::array();
    for (int i = 0; i < TAGS; ++i) {
        read.push_back(Tag{"2_" + std::to_string(i), "A", {TagFieldValue{0, 30.0, t0}}});
        ids.push_back("2_" + std::to_string(i) + "_0");
    }
    struct Case {
        char const* what;
        std::size_t unread;  // what waits on the websocket until the push
    };
    Case const cases[] = {
        {"a slice per step", 0},
        {"held while the websocket has no room", TagHandling::FIRST_VALUES_ROOM + 1},
    };
    for (auto const& c : cases) {
        auto const sessions = table();
        auto const handling = stepped(sessions);
        auto const [a, toA] = screen(sessions);
        calls(closedHandler).setAnswer("readElements", read);
        Web::Request request;
        request.body = nlohmann::json{{"tagIds", ids}}.dump();
        Web::Response response;
        handling->onRegisterTags(request, response, a);
        ASSERT_EQ(response.status, 200) << c.what;
        // The tag cache has the pushed value from now on, should the held
        // values be given back and read again.
        auto after = read;
        after[3400].values[0] = TagFieldValue{0, 50.0, t0 + 1s};
        calls(closedHandler).setAnswer("readElements", after);
        toA->unread = c.unread;
        auto newer = std::make_shared<std::vector<TagUpdate>>();
        newer->push_back({"2_3400", "A", std::nullopt, {TagFieldValue{0, 50.0, t0 + 1s}}});
        handling->onTagUpdated(newer);
        run(10);
        toA->unread = 0;
        run(1000);
        ASSERT_TRUE(steps.empty()) << c.what;

        std::vector<double> shown;
        for (auto const& sent : toA->sent) {
            auto const parsed = nlohmann::json::parse(sent);
            for (auto const& value : parsed["options"]["tagValues"]) {
                if (value["UniqueId"] == "2_3400_0") shown.push_back(value["Value"].get<double>());
            }
        }
        ASSERT_FALSE(shown.empty()) << c.what;
        EXPECT_EQ(shown.back(), 50.0) << c.what;
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << c.what << ": no 30 after the 50";
    }
}

// One registration names at most 100,000 elements; more are refused and
// register nothing.
TEST_F(TagPushTest, ARegistrationOfMoreThan100000ElementsIsRefusedAndRegistersNothing) {
    auto const [a, toA] = session({});
    struct Case {
        std::size_t entries;
        unsigned status;
    };
    for (auto const c : {Case{99'999, 200}, Case{100'000, 200}, Case{100'001, 400}}) {
        std::string body = R"({"tagIds":[)";
        for (std::size_t i = 0; i < c.entries; ++i) body += i ? R"(,"2_1_0")" : R"("2_1_0")";
        Web::Request request;
        request.body = body + "]}";
        Web::Response response;
        tags.onRegisterTags(request, response, a);
        EXPECT_EQ(response.status, c.status) << c.entries << " entries";
        EXPECT_EQ(a->registrations->contains("2_1", 0), c.status == 200) << c.entries << " entries";
    }
}

// The current values of a registration of long texts go in messages of a
// slice each, one per step of the loop, and the next only once the
// websocket has written all but FIRST_VALUES_ROOM of what waits: a screen
// that reads gets every value and is never taken for one that does not.
TEST_F(TagPushTest, ARegistrationsValuesGoInSlicesAsTheWebsocketTakesThem) {
    constexpr std::uint32_t ELEMENTS = 100;
    std::string const text(8000, '\x01');
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
        {OstrelIot::Testing::tagDefinition("2_1", "A", TagType::Numeric, 0, 0.0),
         OstrelIot::Testing::tagDefinition("3_1", "Texts", TagType::String, ELEMENTS, text)});
    std::deque<std::function<void()>> steps;
    auto const queue = [&steps](std::function<void()> step) { steps.push_back(std::move(step)); };
    TagHandling sliced{
        broker, router, sessions,
        true,   queue,  [&queue](std::chrono::milliseconds, std::function<void()> step) { queue(std::move(step)); }};
    auto const [a, toA] = session({});
    auto ids = nlohmann::json::array({"2_1_0"});
    for (std::uint32_t i = 0; i < ELEMENTS; ++i) ids.push_back("3_1_" + std::to_string(i));
    Web::Request request;
    request.body = nlohmann::json{{"tagIds", ids}}.dump();
    Web::Response response;
    sliced.onRegisterTags(request, response, a);
    ASSERT_EQ(response.status, 200);
    ASSERT_EQ(toA->sent.size(), 1u) << "the first slice at once";

    auto const run = [&steps](std::size_t most) { runSteps(steps, most); };
    toA->unread = TagHandling::FIRST_VALUES_ROOM + 1;
    run(5);
    EXPECT_EQ(toA->sent.size(), 1u) << "nothing more while the websocket has no room";
    toA->unread = 0;
    run(100);
    EXPECT_TRUE(steps.empty());

    // Each value once, in messages of about a slice.
    std::map<std::string, nlohmann::json> values;
    for (auto const& sent : toA->sent) {
        EXPECT_LE(sent.size(), TagHandling::FIRST_VALUES_SLICE_BYTES + 6 * text.size() + 200);
        auto const parsed = nlohmann::json::parse(sent);
        for (auto const& value : parsed["options"]["tagValues"]) {
            EXPECT_TRUE(values.emplace(value["UniqueId"], value["Value"]).second) << value["UniqueId"];
        }
    }
    EXPECT_GE(toA->sent.size(), 4u);
    ASSERT_EQ(values.size(), ELEMENTS + 1);
    EXPECT_EQ(values["3_1_99"], text);
    EXPECT_EQ(values["2_1_0"], 0.0);
}

// The current values of registrations still being sent are shared by the
// clients: the screens of one address whose websockets read nothing hold at
// most its share, half of the server's, and another client's screen gets
// its values while they still hold it, not once they have been read.
TEST_F(TagPushTest, OneClientsUnreadFirstValuesLeaveAnotherClientsScreenItsValues) {
    // 120 texts of 60,000 bytes: about 7 MiB of values a registration.
    constexpr std::uint32_t ELEMENTS = 120;
    std::string const text(60'000, 't');
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
        {OstrelIot::Testing::tagDefinition("3_1", "Texts", TagType::String, ELEMENTS, text)});
    std::deque<std::function<void()>> steps;
    auto const queue = [&steps](std::function<void()> step) { steps.push_back(std::move(step)); };
    TagHandling sliced{
        broker, router, sessions,
        true,   queue,  [&queue](std::chrono::milliseconds, std::function<void()> step) { queue(std::move(step)); }};
    auto ids = nlohmann::json::array();
    for (std::uint32_t i = 0; i < ELEMENTS; ++i) ids.push_back("3_1_" + std::to_string(i));
    auto const registerAll = [&](std::shared_ptr<Session> const& session) {
        Web::Request request;
        request.body = nlohmann::json{{"tagIds", ids}}.dump();
        Web::Response response;
        sliced.onRegisterTags(request, response, session);
        return response.status;
    };
    // More than the whole budget holds: the old rule let one client take all.
    std::vector<std::shared_ptr<RecordingConnection>> greedy;
    for (int screen = 0; screen < 5; ++screen) {
        auto const [stuck, toStuck] = session({}, "127.0.0.2");
        toStuck->unread = TagHandling::FIRST_VALUES_ROOM + 1;
        ASSERT_EQ(registerAll(stuck), 200);
        greedy.push_back(toStuck);
    }
    runSteps(steps, 50);

    auto const [screen, toScreen] = session({}, "127.0.0.3");
    ASSERT_EQ(registerAll(screen), 200);
    // The chain keeps looking at the screens that do not read: bounded.
    runSteps(steps, 4 * ELEMENTS);
    std::set<std::string> shown;
    for (auto const& sent : toScreen->sent) {
        auto const parsed = nlohmann::json::parse(sent);
        for (auto const& value : parsed["options"]["tagValues"]) {
            if (value["Value"] == text) shown.insert(value["UniqueId"].get<std::string>());
        }
    }
    EXPECT_EQ(shown.size(), ELEMENTS) << toScreen->sent.size() << " messages";
}

// A flood of batches of long texts while the push cannot take a step (a
// loop busy for seconds) costs the server no more than its bound in bytes
// for the batches it has not begun: past it they merge to each element's
// newest value, a session's own values apart per session. Once the push
// goes on, each screen ends with the newest value of every element it shows,
// its own values never going back, and never another screen's.
TEST_F(TagPushTest, BatchesWaitingForAStalledPushStayWithinTheirBytesAndEndWithTheNewestValues) {
    constexpr std::uint32_t ELEMENTS = 64;
    constexpr int BATCHES = 48;  // each some 1 MiB of texts
    std::deque<std::function<void()>> steps;
    auto const queue = [&steps](std::function<void()> step) { steps.push_back(std::move(step)); };
    auto const stalled = std::make_unique<TagHandling>(
        broker, router, sessions, true, queue,
        [&queue](std::chrono::milliseconds, std::function<void()> step) { queue(std::move(step)); });
    std::vector<std::uint32_t> all(ELEMENTS);
    std::iota(all.begin(), all.end(), 0u);
    auto const [a, toA] = session({{"3_1", all}, {"3_5", {0}}});
    auto const [b, toB] = session({{"3_1", all}, {"3_5", {0}}});
    auto const text = [](int batch) { return std::string(16 * 1024, static_cast<char>('a' + batch % 26)); };

    OstrelIot::Testing::MemoryPeak heap;
    for (int i = 0; i < BATCHES; ++i) {
        auto batch = std::make_shared<std::vector<TagUpdate>>();
        std::vector<TagFieldValue> texts;
        for (std::uint32_t index = 0; index < ELEMENTS; ++index) texts.push_back(field(index, text(i)));
        batch->push_back({"3_1", "Texts", std::nullopt, std::move(texts)});
        batch->push_back({"3_5", "Local", a->id(), {field(0, static_cast<double>(i))}});
        batch->push_back({"3_5", "Local", b->id(), {field(0, 1000.0 + i)}});
        stalled->onTagUpdated(batch);
        batch.reset();
        heap.sample();
    }
    ASSERT_LE(steps.size(), 1u) << "the push has taken one step at most";
    if (OstrelIot::Testing::HEAP_FIGURES) {
        // The batch being taken, its escaped values and a merge of every
        // element beside the bound.
        EXPECT_LE(heap.growth(), TagHandling::WAITING_BATCH_BYTES + 4 * ELEMENTS * text(0).size()) << heap.growth();
    }

    runSteps(steps);
    ASSERT_TRUE(steps.empty());
    struct Shown {
        std::map<std::string, std::string> texts;
        std::vector<double> own;
    };
    auto const shown = [](RecordingConnection const& connection) {
        Shown result;
        for (auto const& sent : connection.sent) {
            auto const parsed = nlohmann::json::parse(sent);
            for (auto const& value : parsed["options"]["tagValues"]) {
                auto const id = value["UniqueId"].get<std::string>();
                if (id == "3_5_0") {
                    result.own.push_back(value["Value"].get<double>());
                } else {
                    result.texts[id] = value["Value"].get<std::string>();
                }
            }
        }
        return result;
    };
    for (auto const& [connection, first] : {std::pair{toA, 0.0}, std::pair{toB, 1000.0}}) {
        auto const values = shown(*connection);
        ASSERT_EQ(values.texts.size(), ELEMENTS);
        for (auto const& [id, value] : values.texts) EXPECT_EQ(value, text(BATCHES - 1)) << id;
        ASSERT_FALSE(values.own.empty());
        EXPECT_EQ(values.own.back(), first + BATCHES - 1);
        EXPECT_TRUE(std::is_sorted(values.own.begin(), values.own.end()));
        EXPECT_GE(values.own.front(), first) << "only its own session's values";
    }
}

// A batch larger than a slice is taken in several steps of the loop, and its
// messages leave one per step. Nothing leaves before the batch is done, a
// batch that arrives meanwhile waits for it, and each batch still becomes
// one message per session.
TEST_F(TagPushTest, LargeBatchesAreTakenInSlicesAndStayInOrder) {
    std::deque<std::function<void()>> steps;
    TagHandling sliced{broker, router, sessions, true,
                       [&steps](std::function<void()> step) { steps.push_back(std::move(step)); }};
    auto const [a, toA] = session({{"2_0", {0}}, {"2_2999", {0}}});
    auto const [moved, toMoved] = session({{"2_0", {0}}});
    auto makeBatch = [](double value) {
        auto batch = std::make_shared<std::vector<TagUpdate>>();
        for (int i = 0; i < 3000; ++i)
            batch->push_back({"2_" + std::to_string(i), "T", std::nullopt, {field(0, value)}});
        return batch;
    };
    sliced.onTagUpdated(makeBatch(1.0));
    sliced.onTagUpdated(makeBatch(2.0));
    EXPECT_TRUE(toA->sent.empty());
    EXPECT_EQ(steps.size(), 1u) << "one slice posted at a time";

    // Registered anew while the first batch is taken: its values come with
    // the registration, not in a message for the elements it left.
    moved->registrations = std::make_shared<Registrations>();
    std::size_t const ran = runSteps(steps);
    // The first batch for two screens: 6 x 500 updates (the first slice
    // when it arrives), both messages written in one step, one step per
    // message sent; the message for the elements left is dropped with the
    // send after it, or in a step of its own when it comes last (the
    // screens' messages go in the order of their ids); the second batch for
    // one screen (the other registered anew): 3 x 1000 updates, one step
    // writing, one sending.
    EXPECT_EQ(ran, moved->id() > a->id() ? 13u : 12u);
    EXPECT_EQ(
        toA->sent,
        (std::vector<std::string>{
            message(R"({"Error":1,"UniqueId":"2_0_0","Value":1.0},{"Error":1,"UniqueId":"2_2999_0","Value":1.0})"),
            message(R"({"Error":1,"UniqueId":"2_0_0","Value":2.0},{"Error":1,"UniqueId":"2_2999_0","Value":2.0})")}));
    EXPECT_TRUE(toMoved->sent.empty());
}

// However many values a batch holds and however many screens show different
// elements of it, a step of the loop looks at SLICE updates for all screens
// together, or writes SLICE values, or sends one message: a request waits
// for one such step. Messages larger than a slice are written over several
// steps and arrive whole, exactly as without steps.
TEST_F(TagPushTest, ABatchForManyScreensIsPushedInStepsOfBoundedWorkAndArrivesWhole) {
    constexpr int TAGS = 3000;
    std::deque<std::function<void()>> steps;
    TagHandling sliced{broker, router, sessions, true,
                       [&steps](std::function<void()> step) { steps.push_back(std::move(step)); }};
    // Three screens that show different elements: three of every tag but
    // the last 500, the middle element of every other tag, one element.
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> all;
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> middles;
    for (int tag = 0; tag < TAGS; ++tag) {
        auto const id = "2_" + std::to_string(tag);
        if (tag < TAGS - 500) all.push_back({id, {0, 1, 2}});
        if (tag % 2 == 0) middles.push_back({id, {1}});
    }
    auto const [a, toA] = session(all);
    auto const [b, toB] = session(middles);
    auto const [c, toC] = session({{"2_2999", {2}}});

    auto batch = std::make_shared<std::vector<TagUpdate>>();
    std::string valuesA;
    std::string valuesB;
    auto add = [](std::string& values, int tag, std::uint32_t element) {
        if (!values.empty()) values += ',';
        values += R"({"Error":1,"UniqueId":"2_)" + std::to_string(tag) + "_" + std::to_string(element) +
                  R"(","Value":)" + std::to_string(tag * 10 + static_cast<int>(element)) + ".0}";
    };
    for (int tag = 0; tag < TAGS; ++tag) {
        std::vector<TagFieldValue> fields;
        for (std::uint32_t element = 0; element < 3; ++element) {
            fields.push_back(field(element, static_cast<double>(tag * 10 + static_cast<int>(element))));
            if (tag < TAGS - 500) add(valuesA, tag, element);
            if (tag % 2 == 0 && element == 1) add(valuesB, tag, element);
        }
        batch->push_back({"2_" + std::to_string(tag), "T", std::nullopt, std::move(fields)});
    }
    sliced.onTagUpdated(batch);

    std::size_t ran = 0;
    while (!steps.empty()) {
        auto const sentBefore = toA->sent.size() + toB->sent.size() + toC->sent.size();
        auto step = std::move(steps.front());
        steps.pop_front();
        step();
        ++ran;
        EXPECT_LE(toA->sent.size() + toB->sent.size() + toC->sent.size(), sentBefore + 1)
            << "one message per step at most";
    }
    EXPECT_EQ(toA->sent, std::vector<std::string>{message(valuesA)});
    EXPECT_EQ(toB->sent, std::vector<std::string>{message(valuesB)});
    EXPECT_EQ(toC->sent, std::vector<std::string>{message(R"({"Error":1,"UniqueId":"2_2999_2","Value":29992.0})")});
    // 3000 updates looked at by three screens, 7500 + 1500 + 1 values
    // written, three messages sent: no step did more than its share.
    std::size_t const work = 3 * TAGS + 7500 + 1500 + 1;
    EXPECT_GE(ran + 1, work / TagHandling::SLICE + 3) << "the first step runs when the batch arrives";
}

// Screens that each write their own local text put one long value per
// screen into one batch: a step escapes or copies one such value, not the
// batch's, and each screen still gets its own value whole.
TEST_F(TagPushTest, LongLocalTextsOfManyScreensArePushedOneValuePerStep) {
    constexpr std::size_t SCREENS = 8;
    std::deque<std::function<void()>> steps;
    TagHandling sliced{broker, router, sessions, true,
                       [&steps](std::function<void()> step) { steps.push_back(std::move(step)); }};
    // Control characters, six bytes each once escaped: a value larger
    // than what a step may escape or copy.
    std::string const text(TagHandling::SLICE_BYTES / 4, '\x01');
    std::string escaped;
    for (std::size_t i = 0; i < text.size(); ++i) escaped += "\\u0001";
    std::vector<std::shared_ptr<RecordingConnection>> screens;
    std::vector<std::shared_ptr<Session>> owners;
    auto batch = std::make_shared<std::vector<TagUpdate>>();
    for (std::size_t s = 0; s < SCREENS; ++s) {
        auto const [owner, screen] = session({{"3_5", {0}}});
        owners.push_back(owner);
        screens.push_back(screen);
        batch->push_back({"3_5", "Local", owner->id(), {field(0, std::to_string(s) + text)}});
    }
    sliced.onTagUpdated(batch);
    std::size_t const ran = runSteps(steps);
    for (std::size_t s = 0; s < SCREENS; ++s) {
        EXPECT_EQ(screens[s]->sent, std::vector<std::string>{message(R"({"Error":1,"UniqueId":"3_5_0","Value":")" +
                                                                     std::to_string(s) + escaped + R"("})")})
            << "screen " << s;
    }
    // Each value escaped in a step of its own, copied into its message in
    // another, sent in a third; the first step runs when the batch arrives.
    EXPECT_GE(ran + 1, 3 * SCREENS);
}

// Tag values that wait for a websocket not yet open cost only their memory
// when they must be dropped: the values still waiting go with them, later
// ones are not kept, and the registered elements are read afresh once the
// websocket opens, behind the other messages that waited.
TEST_F(TagPushTest, ValuesDroppedBeforeTheWebsocketOpensAreReadAgainWhenItOpens) {
    auto const narrow = table({.maxPendingMessages = 3});
    Web::Router routes;
    TagHandling handling{broker, routes, narrow, true};
    auto const screen = narrow->addSession("127.0.0.1");
    Web::Request request;
    request.body = R"({"tagIds":["2_1_0","2_2_0"]})";
    Web::Response response;
    handling.onRegisterTags(request, response, screen);
    ASSERT_EQ(response.status, 200);
    ASSERT_EQ(screen->pendingMessageCount(), 1u) << "the current values wait";
    auto batch = std::make_shared<std::vector<TagUpdate>>();
    batch->push_back({"2_2", "B", std::nullopt, {field(0, 5.0)}});
    handling.onTagUpdated(batch);
    ASSERT_EQ(screen->pendingMessageCount(), 2u);

    // Two grid changes: the current values are the oldest and go, and the
    // push after them with them.
    screen->sendMessageToClient(std::string("change 1"));
    screen->sendMessageToClient(std::string("change 2"));
    EXPECT_EQ(screen->pendingMessageCount(), 2u);
    EXPECT_EQ(screen->pendingMessageBytes(), 16u);
    handling.onTagUpdated(batch);
    EXPECT_EQ(screen->pendingMessageCount(), 2u) << "values are read again, not kept";
    EXPECT_EQ(screen->droppedMessageCount(), 0u) << "no message lost";

    // The tag cache holds a newer value than the pushes dropped.
    broker->getTagService()->writeTags({{"2_2", TagValue(6.0), 0, std::nullopt, TagWriter::System}});
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] {
        auto const read = broker->getTagCacheService()->read(std::nullopt, {"2_2"});
        return read.size() == 1 && !read[0].values.empty() && read[0].values[0].value == TagValue(6.0);
    }));
    auto const connection = std::make_shared<RecordingConnection>();
    screen->initWebsocketConnection(connection);
    handling.onWebsocketOpened(screen);
    ASSERT_EQ(connection->sent.size(), 3u);
    EXPECT_EQ(connection->sent[0], "change 1");
    EXPECT_EQ(connection->sent[1], "change 2");
    std::map<std::string, nlohmann::json> shown;
    auto const values = nlohmann::json::parse(connection->sent[2]);
    for (auto const& value : values["options"]["tagValues"]) shown[value["UniqueId"]] = value["Value"];
    EXPECT_EQ(shown, (std::map<std::string, nlohmann::json>{{"2_1_0", 0.0}, {"2_2_0", 6.0}}));
    // Once read again, a later opening reads nothing.
    handling.onWebsocketOpened(screen);
    EXPECT_EQ(connection->sent.size(), 3u);
}

// A client may keep the server at its session cap with sessions that
// register and never open a websocket, each new one ending the oldest. A
// message for such a session only joins its waiting messages, and one for a
// session that ended after the batch was looked at is dropped: neither is a
// step of the loop, which a watching screen's message would wait behind.
// What an ended session had waiting gives its room back at once, though a
// queued message may still hold the session.
TEST_F(TagPushTest, SessionsWithoutWebsocketAndEndedSessionsTakeNoStepOfTheirOwn) {
    constexpr std::size_t UNBOUND = 300;
    constexpr std::size_t ENDING = 300;
    std::deque<std::function<void()>> steps;
    TagHandling sliced{broker, router, sessions, true,
                       [&steps](std::function<void()> step) { steps.push_back(std::move(step)); }};
    auto registrations = std::make_shared<Registrations>();
    registrations->add("2_1", 0);
    std::vector<std::shared_ptr<Session>> unbound;
    std::vector<std::shared_ptr<Session>> ending;
    for (std::size_t i = 0; i < UNBOUND + ENDING; ++i) {
        // Screens of many browsers: one address holds at most 64 sessions.
        auto const session =
            sessions->addSession("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
        session->registrations = registrations;
        // What a registration's first values left waiting.
        session->sendMessageToClient(std::string("first values"));
        (i < UNBOUND ? unbound : ending).push_back(session);
    }
    auto const [watcher, screen] = session({{"2_1", {0}}});

    auto batch = std::make_shared<std::vector<TagUpdate>>();
    batch->push_back({"2_1", "A", std::nullopt, {field(0, 7.0)}});
    sliced.onTagUpdated(batch);
    // Looked at and written for everybody; the messages wait to be sent.
    runSteps(steps, 1);
    for (auto const& session : ending) sessions->removeSession(session);
    for (auto const& session : ending) {
        EXPECT_EQ(session->pendingMessageCount(), 0u) << "session " << session->id();
        EXPECT_EQ(session->pendingMessageBytes(), 0u) << "session " << session->id();
    }
    std::size_t const ran = runSteps(steps);

    auto const pushed = message(R"({"Error":1,"UniqueId":"2_1_0","Value":7.0})");
    EXPECT_EQ(screen->sent, std::vector<std::string>{pushed});
    for (auto const& session : unbound) EXPECT_EQ(session->pendingMessageCount(), 2u) << "session " << session->id();
    for (auto const& session : ending) EXPECT_EQ(session->pendingMessageCount(), 0u) << "session " << session->id();
    // One send to a websocket, and the sessions without one together.
    EXPECT_LE(ran, 2u);
}

}  // namespace

// A driver publishes its tags in the same order every poll, and its buffer
// cuts the polls into batches wherever its timer falls; another driver's
// batches come in between, with tags of no screen and session-local values.
// However the polls are cut, each batch's message holds exactly the
// registered elements of that batch, in the batch's order.
TEST_F(TagPushTest, PollsCutIntoBatchesAnywhereGiveEachBatchItsRegisteredElements) {
    constexpr int TAGS = 300;
    // Every seventh tag is on no screen; the others show elements 0 and 2.
    auto registered = [](int tag) { return tag % 7 != 3; };
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> screen;
    for (int tag = 0; tag < TAGS; ++tag) {
        if (registered(tag)) screen.push_back({"2_" + std::to_string(tag), {0, 2}});
    }
    screen.push_back({"5_1", {0}});
    auto const [a, toA] = session(screen);
    auto const [b, toB] = session(screen);

    struct Cut {
        char const* what;
        std::vector<int> ends;  // where batches end, through several polls
        bool local;             // whether session b has local values in them
    };
    std::vector<Cut> const cuts{
        {"whole polls", {TAGS, 2 * TAGS, 3 * TAGS}, false},
        {"a poll's first tag in the middle of a batch", {150, 450, 750, 900}, false},
        {"batches of one tag, then a slice's worth", {1, 2, 3, 4, 5, 1200}, false},
        {"a batch ends on a tag of no screen", {3, 10, 311, 605, 900}, false},
        {"uneven cuts", {17, 299, 301, 602, 603, 899, 1500}, false},
        {"uneven cuts, with local values", {17, 299, 301, 602, 603, 899, 1500}, true},
    };
    int value = 0;
    for (auto const& cut : cuts) {
        toA->sent.clear();
        toB->sent.clear();
        std::vector<std::string> expectedA;
        std::vector<std::string> expectedB;
        int begin = 0;
        for (auto const end : cut.ends) {
            ++value;
            auto batch = std::make_shared<std::vector<TagUpdate>>();
            std::string valuesA;
            std::string valuesB;
            auto add = [value](std::string& values, std::string const& id, std::uint32_t element) {
                if (!values.empty()) values += ',';
                values += R"({"Error":1,"UniqueId":")" + id + "_" + std::to_string(element) + R"(","Value":)" +
                          std::to_string(value) + ".0}";
            };
            for (int position = begin; position < end; ++position) {
                int const tag = position % TAGS;
                auto const id = "2_" + std::to_string(tag);
                auto const number = static_cast<double>(value);
                batch->push_back({id, "T", std::nullopt, {field(0, number), field(1, number), field(2, number)}});
                if (registered(tag)) {
                    for (auto* values : {&valuesA, &valuesB}) {
                        add(*values, id, 0);
                        add(*values, id, 2);
                    }
                }
                // The other driver's values fall between this driver's tags.
                if (tag % 50 == 49) {
                    batch->push_back({"5_1", "Other", std::nullopt, {field(0, number)}});
                    add(valuesA, "5_1", 0);
                    add(valuesB, "5_1", 0);
                    if (cut.local) {
                        batch->push_back({"2_0", "Local", b->id(), {field(0, number)}});
                        add(valuesB, "2_0", 0);
                    }
                }
            }
            begin = end;
            if (!valuesA.empty()) expectedA.push_back(message(valuesA));
            if (!valuesB.empty()) expectedB.push_back(message(valuesB));
            tags.onTagUpdated(batch);
        }
        EXPECT_EQ(toA->sent, expectedA) << cut.what;
        EXPECT_EQ(toB->sent, expectedB) << cut.what;
    }
}
