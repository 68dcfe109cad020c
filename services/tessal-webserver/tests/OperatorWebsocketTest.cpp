// The websocket of the operator sessions, driven with the npm ws client.
#include "OperatorServerFixture.hpp"
#include "SessionIds.hpp"
#include "ostrel/testing/CountingTagCache.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver::Testing;
using namespace std::chrono_literals;

namespace {

class OperatorWebsocket_ : public OperatorServerTest {
protected:
    // Adds "Trace" (2_9, 65,536 elements) to the definitions and returns once
    // the web server has them: screens that register many elements.
    void defineTrace() {
        auto withTrace = definitions;
        withTrace.push_back(OstrelIot::Testing::tagDefinition("2_9", "Trace", TagType::Numeric, 65'536, 0.0));
        broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(withTrace);
        webService().tagDefinitionListUpdated(makeTagDefinitionList(withTrace));
        drainWebLoop();
    }
    // Returns once the tag cache has published every write made so far and
    // the web server has pushed those batches.
    void settle() {
        broker->getTagCacheService()->readAll(std::nullopt);
        drainWebLoop();
    }
    void write(std::uint64_t session, std::string const& tagId, std::string const& value) {
        ASSERT_EQ(post("/WriteTag", R"({"tagId":")" + tagId + R"(","value":)" + value + "}", session).status, 200);
    }
    void registerTags(std::uint64_t session, std::string const& ids) {
        ASSERT_EQ(post("/RegisterTags", R"({"tagIds":)" + ids + "}", session).status, 200);
    }
    static std::string single(std::string const& uniqueId, std::string const& value) {
        return R"({"options":{"tagValues":[{"Error":1,"UniqueId":")" + uniqueId + R"(","Value":)" + value +
               R"(}]},"type":"tagUpdate"})";
    }
    static nlohmann::json message(std::string const& data) {
        return nlohmann::json{{"event", "message"}, {"data", data}};
    }
    static nlohmann::json closed(int code, std::string const& reason = "") {
        return nlohmann::json{{"event", "close"}, {"code", code}, {"reason", reason}};
    }
    static nlohmann::json const OPEN;
    // The values of a "tagUpdate" message event, by their element ids.
    static std::map<std::string, nlohmann::json> valuesById(nlohmann::json const& event) {
        auto const values = nlohmann::json::parse(event["data"].get<std::string>());
        std::map<std::string, nlohmann::json> byId;
        for (auto const& value : values["options"]["tagValues"]) byId[value["UniqueId"]] = value;
        return byId;
    }

    // The tag cache publishes every value once it has its definitions; that
    // batch can reach this server after a registration kept for the
    // definitions was answered, and then repeats the answer's value.
    static nlohmann::json nextAfterTheCachesFirstValues(OperatorWebsocket& socket) {
        auto next = socket.next();
        if (next == message(single("2_1_0", "1.5"))) next = socket.next();
        return next;
    }
};

nlohmann::json const OperatorWebsocket_::OPEN = nlohmann::json{{"event", "open"}};

TEST_F(OperatorWebsocket_, MessagesQueuedBeforeTheWebsocketOpensArriveFirstAndInOrder) {
    startServer();
    auto const session = openSession();
    registerTags(session, R"(["2_1_0","2_2_0","2_2_2","3_4_0"])");
    write(session, "2_1_0", "2");
    write(session, "2_2_1", "9");  // not registered: no message
    write(session, "2_2_2", "3.25");
    settle();

    OperatorWebsocket socket(websocketUrl(session));
    EXPECT_EQ(socket.next(), OPEN);
    auto const current = socket.next();
    ASSERT_EQ(current["event"], "message") << current;
    auto const values = nlohmann::json::parse(current["data"].get<std::string>());
    EXPECT_EQ(values["type"], "tagUpdate");
    std::map<std::string, nlohmann::json> byId;
    for (auto const& value : values["options"]["tagValues"]) byId[value["UniqueId"]] = value["Value"];
    EXPECT_EQ(byId, (std::map<std::string, nlohmann::json>{
                        {"2_1_0", 1.5}, {"2_2_0", 0.0}, {"2_2_2", 0.0}, {"3_4_0", "Filler"}}));
    EXPECT_EQ(socket.next(), message(single("2_1_0", "2.0")));
    EXPECT_EQ(socket.next(), message(single("2_2_2", "3.25")));
    write(session, "3_4_0", R"("Line \"2\"")");
    EXPECT_EQ(socket.next(), message(single("3_4_0", R"("Line \"2\"")")));
}

// A front end sends what its input field holds: a text. Where its meaning
// for the tag is plain, the tag takes it in its own kind.
TEST_F(OperatorWebsocket_, AWriteOfANumberAsTextReachesTheScreenAsANumber) {
    startServer();
    auto const session = openSession();
    registerTags(session, R"(["2_1_0","2_2_1","3_4_0"])");
    OperatorWebsocket socket(websocketUrl(session));
    EXPECT_EQ(socket.next(), OPEN);
    EXPECT_EQ(socket.next()["event"], "message");

    auto const reply = post("/WriteTag", R"({"tagId":"2_1_0","value":"5"})", session);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["d"]["V"], "5");  // the reply echoes the request as it came
    EXPECT_EQ(socket.next(), message(single("2_1_0", "5.0")));
    write(session, "2_2_1", R"("-12")");
    EXPECT_EQ(socket.next(), message(single("2_2_1", "-12.0")));
    write(session, "3_4_0", "0.5");
    EXPECT_EQ(socket.next(), message(single("3_4_0", R"("0.5")")));

    // No plain meaning: refused at once, and the screen hears nothing.
    for (auto const* refused : {R"("5 kg")", "true"}) {
        EXPECT_EQ(post("/WriteTag", R"({"tagId":"2_1_0","value":)" + std::string(refused) + "}", session).status, 400)
            << refused;
    }
    write(session, "2_1_0", R"("6")");
    EXPECT_EQ(socket.next(), message(single("2_1_0", "6.0")));
}

TEST_F(OperatorWebsocket_, OnlyTheKeepAliveKeepsASessionPastItsTimeout) {
    // Long enough that a loaded machine does not delay a keep-alive past it.
    startServer({{"connectionTimeout", 6000}});
    // The session's clock starts when it opens, and node alone can take
    // longer than the time-out to start: the screens run before it does.
    OstrelIot::Testing::TempDirectory urls;
    OperatorWebsocket aliveSocket(OperatorWebsocket::UrlFile{urls / "alive"}, {"--keep-alive-ms=300"});
    OperatorWebsocket silentSocket(OperatorWebsocket::UrlFile{urls / "silent"}, {"--keep-alive-ms=0"});
    nlohmann::json const ready{{"event", "ready"}};
    ASSERT_EQ(aliveSocket.next(), ready);
    ASSERT_EQ(silentSocket.next(), ready);
    // Before the sessions open: the silent one's time can only end after it.
    auto const opened = std::chrono::steady_clock::now();
    auto const alive = openSession();
    auto const silent = openSession();
    auto const unbound = openSession();
    aliveSocket.connect(websocketUrl(alive));
    silentSocket.connect(websocketUrl(silent));
    EXPECT_EQ(aliveSocket.next(), OPEN);
    EXPECT_EQ(silentSocket.next(), OPEN);

    // Requests are no sign of life.
    for (int i = 0; i < 5; ++i) {
        post("/RegisterTags", R"({"tagIds":[]})", unbound);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(silentSocket.next(60s), closed(1008));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 6s);
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", alive).status, 200);
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", silent).status, 400);
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", unbound).status, 400);
}

TEST_F(OperatorWebsocket_, CloseSessionClosesTheWebsocketAndASecondWebsocketTakesTheSessionOver) {
    startServer();
    auto const session = openSession();
    registerTags(session, R"(["2_1_0"])");
    OperatorWebsocket first(websocketUrl(session));
    EXPECT_EQ(first.next(), OPEN);
    EXPECT_EQ(first.next()["event"], "message");

    OperatorWebsocket second(websocketUrl(session));
    EXPECT_EQ(second.next(), OPEN);
    EXPECT_EQ(first.next(), closed(1008));
    write(session, "2_1_0", "4");
    EXPECT_EQ(second.next(), message(single("2_1_0", "4.0")));
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", session).status, 200) << "the first one's end ends nothing";

    EXPECT_EQ(post("/CloseSession", "", session).status, 200);
    EXPECT_EQ(second.nextEnd(), closed(1008));

    // The end of a bound websocket ends its session.
    auto const other = openSession();
    OperatorWebsocket leaving(websocketUrl(other), {"--close-after-ms=100"});
    EXPECT_EQ(leaving.nextEnd(), closed(1000));
    auto const until = std::chrono::steady_clock::now() + 5s;
    while (post("/RegisterTags", R"({"tagIds":[]})", other).status != 400 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(post("/RegisterTags", R"({"tagIds":[]})", other).status, 400);
}

TEST_F(OperatorWebsocket_, SessionLocalValuesReachOnlyTheirSession) {
    startServer();
    auto const a = openSession();
    auto const b = openSession();
    for (auto const session : {a, b}) registerTags(session, R"(["2_1_0","2_3_0"])");
    OperatorWebsocket socketA(websocketUrl(a));
    OperatorWebsocket socketB(websocketUrl(b));
    for (auto* socket : {&socketA, &socketB}) {
        EXPECT_EQ(socket->next(), OPEN);
        EXPECT_EQ(socket->next()["event"], "message");
    }
    write(a, "2_3_0", "7");
    EXPECT_EQ(socketA.next(), message(single("2_3_0", "7.0")));
    write(b, "2_1_0", "8");
    EXPECT_EQ(socketA.next(), message(single("2_1_0", "8.0")));
    EXPECT_EQ(socketB.next(), message(single("2_1_0", "8.0"))) << "nothing of session a's local tag before it";
}

TEST_F(OperatorWebsocket_, AFloodOfNewSessionsNeverEndsALiveScreenAndIsRefusedOnceOnlyLiveScreensRemain) {
    startServer({{"maxSessions", 4}});
    // As fast as one client can: one connection, one request after the other.
    auto flood = [&](int count) {
        std::string command =
            "curl -s -w '%{http_code}\\n' --max-time 30 -X POST -H 'Content-Type: application/json' "
            "--data-binary '{}'";
        for (int i = 0; i < count; ++i) command += " -o /dev/null " + url("/OpenSession");
        std::map<int, int> byStatus;
        std::istringstream lines(OstrelIot::Testing::runCommand(command).output);
        for (std::string line; std::getline(lines, line);) ++byStatus[std::stoi(line)];
        return byStatus;
    };
    auto const operatorSession = openSession();
    registerTags(operatorSession, R"(["2_1_0"])");
    OperatorWebsocket operatorScreen(websocketUrl(operatorSession), {"--keep-alive-ms=200"});
    EXPECT_EQ(operatorScreen.next(), OPEN);
    EXPECT_EQ(operatorScreen.next()["event"], "message");

    EXPECT_EQ(flood(300), (std::map<int, int>{{200, 300}})) << "sessions without websocket make room";
    // Three more, whose numbers this client knows, take the other places.
    std::vector<std::unique_ptr<OperatorWebsocket>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<OperatorWebsocket>(websocketUrl(openSession()),
                                                             std::vector<std::string>{"--keep-alive-ms=200"}));
        EXPECT_EQ(others.back()->next(), OPEN);
    }
    auto const open = webService().getCurrentSessionInformation();
    ASSERT_EQ(open.size(), 4u);
    EXPECT_EQ(std::count_if(open.begin(), open.end(),
                            [&](auto const& session) {
                                return session.sessionId == TessalWebserver::SessionIds::idOfKey(operatorSession);
                            }),
              1)
        << "the operator's session is among the four";

    EXPECT_EQ(flood(100), (std::map<int, int>{{503, 100}})) << "only live screens remain";
    EXPECT_EQ(log.count("all of them have a live websocket; refusing new sessions"), 1u) << log.dump();
    EXPECT_EQ(webService().getCurrentSessionInformation().size(), 4u);
    write(operatorSession, "2_1_0", "7");
    EXPECT_EQ(operatorScreen.next(), message(single("2_1_0", "7.0"))) << "the operator's screen lives on";
}

TEST_F(OperatorWebsocket_, WebsocketsWithoutAValidSessionOrFromAnotherSiteAreRefused) {
    startServer();
    auto const session = openSession();
    auto const base = "ws://127.0.0.1:" + std::to_string(port) + "/";
    for (auto const& target : {base, base + "?sessionId=", base + "?sessionId=abc", base + "?sessionId=12345"}) {
        OperatorWebsocket socket(target);
        EXPECT_EQ(socket.next(), OPEN) << target;
        EXPECT_EQ(socket.next(), closed(1008, "Illegal Session!")) << target;
    }
    OperatorWebsocket foreign(websocketUrl(session), {"--origin=http://elsewhere.example"});
    EXPECT_EQ(foreign.nextEnd(), (nlohmann::json{{"event", "refused"}, {"status", 403}}));
    EXPECT_TRUE(log.contains("tessal-webserver: Refused GET \"/\" (its query of ")) << log.dump();
    EXPECT_FALSE(log.contains("sessionId=")) << "no session key in the log\n" << log.dump();

    OperatorWebsocket own(websocketUrl(session), {"--origin=http://127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(own.next(), OPEN);
    registerTags(session, R"(["2_1_0"])");
    EXPECT_EQ(own.next(), message(single("2_1_0", "1.5")));
}

}  // namespace

// A registration keeps only elements that exist: ids made up by a client
// would otherwise be held as long as its session.
TEST_F(OperatorWebsocket_, RegistrationsKeepOnlyElementsThatExist) {
    startServer();
    auto const session = openSession();
    registerTags(session, R"(["2_1_0","9_9_0","2_2_999"])");
    OperatorWebsocket socket(websocketUrl(session));
    EXPECT_EQ(socket.next(), OPEN);
    auto const current = socket.next();
    ASSERT_EQ(current["event"], "message") << current;
    auto byId = valuesById(current);
    ASSERT_EQ(byId.size(), 3u) << current;
    EXPECT_EQ(byId["2_1_0"]["Error"], 1);
    for (auto const* unknown : {"9_9_0", "2_2_999"}) {
        EXPECT_EQ(byId[unknown]["Error"], -15) << unknown;  // UNKNOWN_TAG
        EXPECT_TRUE(byId[unknown]["Value"].is_null()) << unknown;
    }

    // The unknown ones are not kept: a write of 2_1_0 is pushed, and no
    // more.
    write(session, "2_1_0", "7");
    EXPECT_EQ(socket.next(), message(single("2_1_0", "7.0")));
}

// A screen that registers in the first moments of a start, before the
// definitions have reached the tag cache and this server, is answered when
// they arrive, with the values of its tags and what is unknown then, and
// stays registered.
TEST_F(OperatorWebsocket_, ARegistrationBeforeTheDefinitionsIsAnsweredWhenTheyArrive) {
    cache->stop();
    cache->start({});  // empty, as at the start of the program
    startServerWithoutDefinitions();
    auto const session = openSession();
    registerTags(session, R"(["2_1_0","9_9_0"])");
    OperatorWebsocket socket(websocketUrl(session));
    EXPECT_EQ(socket.next(), OPEN);

    // As the host hands them: the broker reaches the cache first.
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
    auto const current = socket.next();
    ASSERT_EQ(current["event"], "message") << current;
    auto byId = valuesById(current);
    ASSERT_EQ(byId.size(), 2u) << current;
    EXPECT_EQ(byId["2_1_0"]["Error"], 1) << current;
    EXPECT_EQ(byId["2_1_0"]["Value"], 1.5) << current;
    EXPECT_EQ(byId["9_9_0"]["Error"], -15) << current;  // unknown for good now

    write(session, "2_1_0", "7");
    EXPECT_EQ(nextAfterTheCachesFirstValues(socket), message(single("2_1_0", "7.0")));
}

// A second registration before the definitions replaces the first: only
// the second is answered, once.
TEST_F(OperatorWebsocket_, OnlyTheLatestRegistrationBeforeTheDefinitionsIsAnswered) {
    cache->stop();
    cache->start({});
    startServerWithoutDefinitions();
    auto const session = openSession();
    registerTags(session, R"(["2_2_1"])");
    registerTags(session, R"(["2_1_0"])");
    OperatorWebsocket socket(websocketUrl(session));
    EXPECT_EQ(socket.next(), OPEN);
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
    EXPECT_EQ(socket.next(), message(single("2_1_0", "1.5")));
    write(session, "2_2_1", "3");
    write(session, "2_1_0", "8");
    EXPECT_EQ(nextAfterTheCachesFirstValues(socket), message(single("2_1_0", "8.0")));
}

namespace {

// A registration of 60,000 elements of a long array from the given one:
// about 2.4 MB, a screen's share of the server's budget of 16 MiB.
std::string traceElements(std::uint32_t first, std::uint32_t count = 60'000) {
    std::string ids = R"({"tagIds":[)";
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i != 0) ids += ',';
        ids += "\"2_9_" + std::to_string(64 + (first + i) % 65'000) + '"';
    }
    return ids + "]}";
}

// 50,000 elements the empty tag cache does not know, with ids past the
// short text buffer: about 3.5 MB kept for the first definitions.
std::string unknownElements(std::uint32_t screen) {
    std::string ids = R"({"tagIds":[)";
    for (std::uint32_t i = 0; i < 50'000; ++i) {
        if (i != 0) ids += ',';
        ids += fmt::format(R"("9_{}_{:024}_0")", screen, i);
    }
    return ids + "]}";
}

// The loopback address of the n-th client.
std::string clientAddress(std::uint32_t n) { return "127.0.0." + std::to_string(n + 1); }

}  // namespace

// What a registration before the first definitions keeps for them counts in
// the server's registration budget: sessions of several clients that each
// name elements the empty tag cache does not know are refused (400, with a
// line) once the budget is taken; the definitions then answer those kept,
// and give their share back.
TEST_F(OperatorWebsocket_, RegistrationsKeptForTheDefinitionsStayWithinTheServersBudget) {
    cache->stop();
    cache->start({});
    startServerWithoutDefinitions({{"maxBodySize", 8 * 1024 * 1024}});
    std::vector<std::uint32_t> statuses;
    for (std::uint32_t screen = 0; screen < 5; ++screen) {
        auto const from = clientAddress(screen);
        statuses.push_back(post("/RegisterTags", unknownElements(screen), openSession("{}", from), from).status);
    }
    EXPECT_EQ(statuses.front(), 200u);
    EXPECT_EQ(statuses.back(), 400u);
    EXPECT_TRUE(log.contains("tessal-webserver: registration of session")) << log.dump();
}

// Registrations are kept in bytes for all sessions of a server together:
// distinct registrations of long arrays, each from its own client, are
// refused (400, with a line) once the server's budget is taken, the same
// elements as a registered screen cost nothing more, and a closed session
// gives its share back.
TEST_F(OperatorWebsocket_, RegistrationsOfAllSessionsStayWithinTheServersBudget) {
    // Bodies as large as a screen could send, so that the budget is what refuses.
    startServer({{"maxBodySize", 1024 * 1024}});
    defineTrace();
    std::vector<std::pair<std::uint64_t, std::string>> accepted;
    std::vector<std::uint32_t> refused;
    for (std::uint32_t screen = 0; screen < 12; ++screen) {
        auto const from = clientAddress(screen);
        auto const session = openSession("{}", from);
        auto const status = post("/RegisterTags", traceElements(screen * 1000), session, from).status;
        ASSERT_TRUE(status == 200 || status == 400) << status;
        if (status == 200) {
            accepted.emplace_back(session, from);
        } else {
            refused.push_back(screen);
        }
    }
    ASSERT_GE(accepted.size(), 2u);
    ASSERT_FALSE(refused.empty());
    EXPECT_TRUE(log.contains("tessal-webserver: registration of session")) << log.dump();
    EXPECT_TRUE(log.contains("the registrations of the server's sessions hold")) << log.dump();

    // The first screen's elements again, in another order, from a client
    // that holds one registration already.
    std::string again = R"({"tagIds":[)";
    for (std::uint32_t i = 60'000; i-- > 0;) again += "\"2_9_" + std::to_string(64 + i) + (i == 0 ? "\"" : "\",");
    EXPECT_EQ(post("/RegisterTags", again + "]}", openSession("{}", clientAddress(1)), clientAddress(1)).status, 200);

    // The other screens' sessions end (their browsers open new ones): a
    // refused screen fits once what was sent for them is gone too.
    for (std::size_t i = 1; i < accepted.size(); ++i) {
        openSession(R"({"oldSessionId":")" + std::to_string(accepted[i].first) + R"("})", accepted[i].second);
    }
    auto const from = clientAddress(refused.front());
    auto const late = openSession("{}", from);
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] { return post("/RegisterTags", traceElements(refused.front() * 1000), late, from).status == 200; }));
}

// One client cannot take the registration budget from the other screens:
// the sessions it opens from its address, each registering other elements,
// are refused (400, with a line) once they hold its share, a quarter of the
// budget, and another client's screen still registers; whether the
// elements are known, or kept until the first definitions come.
TEST_F(OperatorWebsocket_, OneClientsRegistrationsLeaveTheOtherScreensTheirShare) {
    struct Case {
        char const* what;
        bool beforeDefinitions;
        std::string (*elements)(std::uint32_t);
    };
    Case const cases[] = {
        {"elements of a long array", false, [](std::uint32_t screen) { return traceElements(screen * 1000); }},
        {"elements kept for the first definitions", true, unknownElements},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        if (c.beforeDefinitions) {
            cache->stop();
            cache->start({});
            startServerWithoutDefinitions({{"maxBodySize", 8 * 1024 * 1024}});
        } else {
            startServer({{"maxBodySize", 8 * 1024 * 1024}});
            defineTrace();
        }
        // More than the whole budget holds: the old rule let one client take all.
        std::size_t accepted = 0;
        for (std::uint32_t screen = 0; screen < 8; ++screen) {
            auto const status =
                post("/RegisterTags", c.elements(screen), openSession("{}", "127.0.0.2"), "127.0.0.2").status;
            ASSERT_TRUE(status == 200 || status == 400) << status;
            if (status == 200) ++accepted;
        }
        EXPECT_EQ(accepted, 1u);
        EXPECT_TRUE(log.contains("those of the sessions from 127.0.0.2 hold")) << log.dump();

        EXPECT_EQ(post("/RegisterTags", c.elements(100), openSession("{}", "127.0.0.3"), "127.0.0.3").status, 200);
    }
}

// A few addresses cannot take the registration budget from a newcomer:
// sessions from five loopback addresses, each registering other elements
// until refused, leave room for the screen of an address that holds
// nothing, which registers and gets its values.
TEST_F(OperatorWebsocket_, AFewAddressesFillingTheRegistrationsLeaveANewScreenItsRoom) {
    startServer({{"maxBodySize", 1024 * 1024}});
    defineTrace();
    // Screens of 11,000 elements (about 440 KB), ten from each address:
    // the old rule took nine of each of the first four and the rest of the
    // budget with the fifth.
    std::size_t refused = 0;
    for (std::uint32_t address = 2; address <= 6; ++address) {
        auto const from = "127.0.1." + std::to_string(address);
        for (std::uint32_t screen = 0; screen < 10; ++screen) {
            auto const status = post("/RegisterTags", traceElements(address * 10'000 + screen * 1'000, 11'000),
                                     openSession("{}", from), from)
                                    .status;
            ASSERT_TRUE(status == 200 || status == 400) << status;
            if (status == 400) ++refused;
        }
    }
    ASSERT_GT(refused, 0u) << "the addresses filled the budget";

    // A screen of 3,003 elements from another address.
    std::string screenIds = R"({"tagIds":["2_1_0")";
    for (std::uint32_t i = 0; i < 3'002; ++i) screenIds += ",\"2_9_" + std::to_string(64 + i) + '"';
    auto const session = openSession("{}", "127.0.1.7");
    ASSERT_EQ(post("/RegisterTags", screenIds + "]}", session, "127.0.1.7").status, 200) << log.dump();
    OperatorWebsocket socket(websocketUrl(session));
    ASSERT_EQ(socket.next(), OPEN);
    std::map<std::string, nlohmann::json> shown;
    while (!shown.contains("2_1_0")) {
        auto const event = socket.next();
        ASSERT_EQ(event["event"], "message") << event.dump().substr(0, 200);
        for (auto const& [id, value] : valuesById(event)) shown[id] = value["Value"];
    }
    EXPECT_EQ(shown["2_1_0"], 1.5);
}

// Values waiting for websockets not yet open may have to be dropped (the
// messages of all sessions of a server, and of each, are bounded): a screen
// still gets the current value of a tag that never changes once its
// websocket opens, whether the other sessions or its own values took the
// room, and the newest value of one that changed meanwhile.
TEST_F(OperatorWebsocket_, ValuesDroppedBeforeTheWebsocketOpensAreSentWhenItOpens) {
    struct Case {
        char const* what;
        // Sessions that never connect and are sent every change of the text.
        int others;
        // What the screen registers before the changes.
        char const* registered;
    };
    Case const cases[] = {
        {"two other sessions fill the server's room", 2, R"(["2_1_0"])"},
        {"the screen's own values pass its bound", 0, R"(["2_1_0","3_4_0"])"},
    };
    startServer();
    for (auto const& c : cases) {
        // The other sessions each from an address of its own, so that no
        // address passes its share of what the process holds for clients.
        std::vector<std::uint64_t> others;
        auto const addressOf = [](int other) { return "127.0.0." + std::to_string(3 + other); };
        for (int i = 0; i < c.others; ++i) {
            others.push_back(openSession("{}", addressOf(i)));
            ASSERT_EQ(post("/RegisterTags", R"({"tagIds":["3_4_0"]})", others.back(), addressOf(i)).status, 200);
        }
        auto const screen = openSession();
        if (c.others == 0) registerTags(screen, c.registered);
        // Each change a message of half a MiB for each session that shows
        // the text: together more than a session and a server keep.
        std::string last;
        for (int i = 0; i < 40; ++i) {
            last = std::to_string(i) + std::string(480'000, 'x');
            auto const body = R"({"tagId":"3_4_0","value":")" + last + R"("})";
            if (others.empty()) {
                ASSERT_EQ(post("/WriteTag", body, screen).status, 200) << c.what << " " << i;
            } else {
                ASSERT_EQ(post("/WriteTag", body, others.front(), addressOf(0)).status, 200) << c.what << " " << i;
            }
        }
        broker->getTagCacheService()->readAll(std::nullopt);
        // Each batch goes in a few steps of the loop, each posted behind the
        // last: a thousand turns of the loop see every one through.
        for (int turn = 0; turn < 1000; ++turn) drainWebLoop();
        if (c.others > 0) registerTags(screen, c.registered);

        OperatorWebsocket socket(websocketUrl(screen));
        ASSERT_EQ(socket.next(), OPEN) << c.what;
        std::map<std::string, nlohmann::json> shown;
        while (!shown.contains("2_1_0") || (c.others == 0 && shown["3_4_0"] != last)) {
            auto const event = socket.next();
            ASSERT_TRUE(event.is_object() && event["event"] == "message")
                << c.what << ": " << event.dump().substr(0, 200);
            auto const values = nlohmann::json::parse(event["data"].get<std::string>());
            for (auto const& value : values["options"]["tagValues"]) shown[value["UniqueId"]] = value["Value"];
        }
        EXPECT_EQ(shown["2_1_0"], 1.5) << c.what;
        for (std::size_t i = 0; i < others.size(); ++i) {
            post("/CloseSession", "{}", others[i], addressOf(static_cast<int>(i)));
        }
        post("/CloseSession", "{}", screen);
    }
}

namespace {

// The server over a tag cache that counts what its readings hand out.
class OperatorRegistrationReads : public OperatorWebsocket_ {
protected:
    OperatorRegistrationReads() { cache = counting; }
    std::shared_ptr<OstrelIot::Testing::CountingTagCache> counting =
        std::make_shared<OstrelIot::Testing::CountingTagCache>();
};

}  // namespace

// A screen that shows a few elements of a long array is read those
// elements, not the array: a whole tag per registration was 65,536
// elements copied on the tag cache's loop (4.7 MB) for one shown.
TEST_F(OperatorRegistrationReads, ARegistrationOfElementsOfALongArrayReadsThoseElementsOnly) {
    startServer();
    defineTrace();
    auto const session = openSession();
    write(session, "2_9_40000", "4.5");
    settle();

    counting->resetCounts();
    registerTags(session, R"(["2_9_40000","2_9_7","2_1_0","2_9_70000"])");
    OperatorWebsocket socket(websocketUrl(session));
    EXPECT_EQ(socket.next(), OPEN);
    auto const current = socket.next();
    ASSERT_EQ(current["event"], "message") << current;
    auto byId = valuesById(current);
    ASSERT_EQ(byId.size(), 4u) << current;
    EXPECT_EQ(byId["2_9_40000"]["Value"], 4.5);
    EXPECT_EQ(byId["2_9_7"]["Value"], 0.0);
    EXPECT_EQ(byId["2_1_0"]["Value"], 1.5);
    EXPECT_EQ(byId["2_9_70000"]["Error"], -15);  // past the array's end: UNKNOWN_TAG
    // Three elements, read again at most once more for the websocket.
    EXPECT_LE(counting->bytesRead(), 2 * 3 * sizeof(TagFieldValue));
    EXPECT_LE(counting->mostElementsOfOneTag(), 2u);

    write(session, "2_9_7", "3");
    EXPECT_EQ(socket.next(), message(single("2_9_7", "3.0")));
}
