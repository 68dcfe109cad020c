// The grid routes and their "dataChanged" messages, and the grid export,
// over HTTP and the websocket, with a test double of the alert notifier and
// data management behind the real broker.
#include "ExportFile.hpp"
#include "GridChangesWaiting.hpp"
#include "GridSources.hpp"
#include "TagHandling.hpp"
#include "OperatorServerFixture.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <malloc.h>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver::Testing;
using nlohmann::json;

namespace {

constexpr std::int64_t T0 = 1'700'000'000'000;

Alert alert(std::uint64_t id, std::string text) {
    Alert a;
    a.id = id;
    a.definitionNumber = id * 10;
    a.creationTime = TimePoint{std::chrono::milliseconds(T0 + static_cast<std::int64_t>(id) * 1000)};
    a.texts[0] = std::move(text);
    return a;
}

std::string date(std::uint64_t id) {
    return "/Date(" + std::to_string(T0 + static_cast<std::int64_t>(id) * 1000) + ")/";
}

// One request on a connection that then reads only the answer's head until
// told to read on. Its receive buffer is small, so that what the server
// sends waits on the server's side, as for a client that never reads.
class UnreadAnswer {
public:
    UnreadAnswer(std::uint16_t port, std::string const& request, char const* from) {
        using namespace OstrelIot::Testing::Program;
        socket = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int const small = 4096;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        sent = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
               ::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
               sendAll(socket.get(), request, deadline());
    }
    // The answer's status once its head came; 0 when none came.
    int status() {
        using namespace OstrelIot::Testing::Program;
        while (sent && !head()) {
            if (!waitReadable(socket.get(), deadline())) return 0;
            if (reader.readHead(socket.get()) == AnswerReader::State::Ended && !head()) return 0;
        }
        return head() ? reader.answer()->status : 0;
    }
    // Reads on to the answer's end.
    std::optional<OstrelIot::Testing::HttpAnswer> rest() {
        using namespace OstrelIot::Testing::Program;
        auto const until = deadline();
        while (reader.readAvailable(socket.get()) == AnswerReader::State::Reading) {
            if (!waitReadable(socket.get(), until)) return std::nullopt;
        }
        if (reader.current() != AnswerReader::State::Complete) return std::nullopt;
        return reader.answer();
    }

private:
    static std::chrono::steady_clock::time_point deadline() {
        return std::chrono::steady_clock::now() + std::chrono::seconds(60);
    }
    bool head() const { return reader.answer().has_value(); }

    OstrelIot::Testing::Program::Socket socket;
    OstrelIot::Testing::Program::AnswerReader reader;
    bool sent = false;
};

class OperatorGrids : public OperatorServerTest {
protected:
    void SetUp() override {
        OstrelIot::Testing::writeTextFile(projects() / "projects.json", R"(["Plant"])");
        std::filesystem::create_directories(project());
        // Ids 1..5, id 5 the newest.
        for (std::uint64_t id = 1; id <= 5; ++id) sources->alerts.push_back(alert(id, "alert " + std::to_string(id)));
        sources->alerts[2].texts[0] = "a;b \"c\"";
        sources->alerts[3].texts[0] = "=SUM(A1:A9)";
        // Set before the server runs: its loop reads it for every question.
        sources->whileAskedForActiveAlarms = [this] {
            if (!holding.exchange(false)) return;
            entered.set_value();
            released.wait();
        };
        load({cache, web, sources});
        cache->start({});
        startServer();
        session = openSession();
    }

    HttpReply grid(std::string const& view, std::string const& id, json offset, json count, json filter = json::array(),
                   std::uint64_t in = 0, std::string const& from = {}) {
        json body{{"language", "0"},
                  {"view", view},
                  {"query",
                   {{"RequestControlId", id},
                    {"Columns", {"Number", "Text", "RegTime"}},
                    {"Filter", filter},
                    {"Sort", json::array()},
                    {"Offset", offset},
                    {"Count", count}}}};
        return post("/GetGridData", body.dump(), in ? in : session, from);
    }
    HttpReply fetch(std::string const& id, json onTop, std::string const& view = "AlertList") {
        return post("/FetchNextGridData", json{{"onTop", onTop}, {"requestControlId", id}, {"view", view}}.dump(),
                    session);
    }
    static std::string row(std::uint64_t id, std::string const& text) {
        return "[" + std::to_string(id * 10) + ".0," + json(text).dump() + ",\"" + date(id) + "\"]";
    }

    // An empty record table "orders" of the Order kind and its view
    // "ordersView", as data management hands them over.
    void openOrdersTable() {
        DataManagementDefinition orders;
        orders.id = "orders";
        orders.headerType = DataHeaderType::Order;
        broker->getDataManagementInitializedHandler()->dataManagementInitialized({}, {orders});
        broker->getDataManagementInitializedHandler()->dataViewsInitialized(
            {DataViewDefinition{"ordersView", "orders", {}, {}}});
        drainWebLoop();
    }
    // Holds the server's loop in a question to the alert notifier (a box
    // opened) until freeLoop, or the test's end; false when it never got
    // there.
    bool holdLoop() {
        holding = true;
        asked = std::async(std::launch::async, [this] { return post("/MessageBoxCreated", "", session); });
        return entered.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    // The status of the question.
    int freeLoop() {
        release.set_value();
        return asked.get().status;
    }
    void TearDown() override {
        if (asked.valid()) {
            release.set_value();
            asked.wait();
        }
        OperatorServerTest::TearDown();
    }

    std::shared_ptr<GridSources> sources = std::make_shared<GridSources>();
    std::uint64_t session = 0;
    std::atomic<bool> holding{false};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<HttpReply> asked;
};

TEST_F(OperatorGrids, PagesDownAndUpAndCloses) {
    auto const first = grid("AlertList", "g1", 0, 2);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        first.body,
        R"({"d":{"Columns":["Number","Text","RegTime"],"Data":[)" + row(5, "alert 5") + "," + row(4, "=SUM(A1:A9)") +
            R"(],"IsFiltered":true,"IsPaged":true,"IsSorted":true,"SupportsUpdateNotifications":true,"TotalCount":5}})");
    EXPECT_EQ(fetch("g1", false).body, "{\"d\":[" + row(3, "a;b \"c\"") + "," + row(2, "alert 2") + "]}");
    EXPECT_EQ(fetch("g1", false).body, "{\"d\":[" + row(1, "alert 1") + "]}");
    EXPECT_EQ(fetch("g1", false).body, R"({"d":[]})");
    EXPECT_EQ(fetch("g1", true).body, R"({"d":[]})") << "the window starts at 0";

    // Opened further down: the rows above come nearest first.
    ASSERT_EQ(grid("AlertProtocol", "g2", 3.7, 10).json()["d"]["Data"].size(), 2u);
    EXPECT_EQ(fetch("g2", true, "AlertProtocol").body,
              "{\"d\":[" + row(3, "a;b \"c\"") + "," + row(4, "=SUM(A1:A9)") + "," + row(5, "alert 5") + "]}");
    EXPECT_EQ(fetch("g2", true, "AlertProtocol").body, R"({"d":[]})");

    // Beyond the end, zero rows, a filter.
    EXPECT_EQ(grid("AlertList", "g3", 99, 2).json()["d"]["Data"], json::array());
    EXPECT_EQ(grid("AlertList", "g3", 0, 0).json()["d"]["TotalCount"], 5);
    auto const filtered = grid("AlertList", "g3", 0, 10,
                               json::parse(R"([{"ColumnName":"Number","FilterType":"Smaller","FilterValue":30}])"));
    EXPECT_EQ(filtered.json()["d"]["TotalCount"], 2);

    // What the routes refuse, and what they answer for an unknown view.
    for (json const& bad : {json(-1), json(1e30), json("1"), json(true), json(std::nan(""))}) {
        EXPECT_EQ(grid("AlertList", "g4", bad, 2).status, 400) << bad;
        EXPECT_EQ(grid("AlertList", "g4", 0, bad).status, 400) << bad;
    }
    EXPECT_EQ(grid("AlertList", "g4", 0, 2, json::parse(R"([{"FilterType":"equal"}])")).status, 400);
    json tooWide{{"language", "0"},
                 {"view", "AlertList"},
                 {"query",
                  {{"RequestControlId", "g4"},
                   {"Columns", std::vector<std::string>(1025, "Text")},
                   {"Filter", json::array()},
                   {"Sort", json::array()},
                   {"Offset", 0},
                   {"Count", 1}}}};
    EXPECT_EQ(post("/GetGridData", tooWide.dump(), session).status, 400);
    EXPECT_EQ(fetch("g1", 1).status, 400);
    EXPECT_EQ(fetch("g1", "true").status, 400);
    EXPECT_EQ(fetch("nothing", false).status, 400);
    openOrdersTable();
    auto const unknown = grid("NoSuchView", "g5", 0, 2);
    EXPECT_EQ(
        unknown.body,
        R"({"d":{"Columns":["Number","Text","RegTime"],"Data":[],"IsFiltered":true,"IsPaged":true,"IsSorted":true,"SupportsUpdateNotifications":true,"TotalCount":0}})");
    EXPECT_EQ(fetch("g5", false, "NoSuchView").status, 400);

    EXPECT_EQ(post("/CloseDataSession", R"({"requestControlId":"g1","view":"AlertList"})", session).body,
              R"({"d":null})");
    EXPECT_EQ(fetch("g1", false).status, 400);
    EXPECT_EQ(post("/CloseDataSession", R"({"requestControlId":"g1","view":"AlertList"})", session).body,
              R"({"d":null})");
    EXPECT_EQ(post("/GetGridData", "{}").status, 400) << "no session";
    EXPECT_EQ(post("/GetGridData", "{}").body, "Illegal Session!");
}

// Scrolling up moves the window by the rows asked for, not by the rows
// found: once the view has shrunk below the window, no row comes twice.
TEST_F(OperatorGrids, ScrollingUpInAShrunkViewReturnsEachRowOnce) {
    ASSERT_EQ(grid("AlertList", "up", 4, 3).json()["d"]["Data"].size(), 1u);  // alert 1
    broker->getAlertUpdateHandler()->onAlertsDeleted({5, 4, 3});
    drainWebLoop();
    std::vector<std::string> texts;
    for (int fetches = 0; fetches < 5; ++fetches) {
        auto const rows = fetch("up", true).json()["d"];
        if (rows.empty()) break;
        for (auto const& row : rows) texts.push_back(row[1]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"alert 1", "alert 2"}));
}

// A grid's data session lives in one cache and closes wherever it is: a
// grid closed under another view's name, or opened again with a record
// view, is no alert grid that "/AcknowledgeMessages" could still name.
TEST_F(OperatorGrids, AGridLivesInOneCacheAndClosesWhereverItIs) {
    openOrdersTable();
    auto const acknowledge = [&](std::string const& id) {
        return post("/AcknowledgeMessages", json{{"requestControlId", id}}.dump(), session).status;
    };

    ASSERT_EQ(grid("AlertList", "closed", 0, 2).status, 200);
    EXPECT_EQ(acknowledge("closed"), 200);
    ASSERT_EQ(post("/CloseDataSession", R"({"requestControlId":"closed","view":"ordersView"})", session).status, 200);
    EXPECT_EQ(acknowledge("closed"), 400);

    ASSERT_EQ(grid("AlertList", "reused", 0, 2).status, 200);
    ASSERT_EQ(grid("ordersView", "reused", 0, 2).status, 200);
    EXPECT_EQ(acknowledge("reused"), 400) << "a record grid now";
    ASSERT_EQ(grid("NoSuchView", "reused", 0, 2).status, 200);
    EXPECT_EQ(acknowledge("reused"), 400);
    ASSERT_EQ(grid("AlertProtocol", "reused", 0, 2).status, 200);
    EXPECT_EQ(acknowledge("reused"), 200) << "an alert grid again";
}

TEST_F(OperatorGrids, ChangesReachTheWebsocketAsDataChanged) {
    OperatorWebsocket socket(websocketUrl(session));
    ASSERT_EQ(socket.next()["event"], "open");
    ASSERT_EQ(grid("AlertList", "live", 0, 3).status, 200);
    auto const events = broker->getAlertUpdateHandler();
    auto message = [](std::string const& options) {
        return json{{"event", "message"}, {"data", R"({"options":{)" + options + R"(},"type":"dataChanged"})"}};
    };

    // A new alert at the top: inside, the window grows to 4 rows.
    events->onAlertUpdated(AlertUpdate{alert(9, "new"), 1});
    EXPECT_EQ(socket.next(), message(R"("Data":)" + row(9, "new") +
                                     R"(,"Index":0,"RequestControlId":"live","TotalCount":6,"Type":0)"));
    // A change below the rows held sends nothing; a change inside does.
    events->onAlertUpdated(AlertUpdate{alert(1, "changed below"), 2});
    events->onAlertUpdated(AlertUpdate{alert(4, "changed"), 2});
    EXPECT_EQ(socket.next(), message(R"("Data":)" + row(4, "changed") +
                                     R"(,"Index":2,"RequestControlId":"live","TotalCount":6,"Type":1)"));
    // An old alert far below: outside, only the count.
    auto old = alert(7, "old");
    old.creationTime = TimePoint{std::chrono::milliseconds(T0)};
    events->onAlertUpdated(AlertUpdate{old, 1});
    EXPECT_EQ(socket.next(), message(R"("RequestControlId":"live","TotalCount":7,"Type":4)"));
    // An ended alert leaves the alert list.
    auto ended = alert(5, "alert 5");
    ended.state = AlertState::Ended;
    events->onAlertUpdated(AlertUpdate{ended, 3});
    EXPECT_EQ(socket.next(), message(R"("Data":)" + row(5, "alert 5") +
                                     R"(,"Index":1,"RequestControlId":"live","TotalCount":6,"Type":2)"));
    // Deleted alerts leave the list without a message; the next page shows it.
    events->onAlertsDeleted({9});
    drainWebLoop();
    auto const below = fetch("live", false).json()["d"];
    ASSERT_EQ(below.size(), 2u);
    EXPECT_EQ(below[0][1], "changed below");
    EXPECT_EQ(below[1][1], "old");
    EXPECT_EQ(grid("AlertList", "live", 0, 10).json()["d"]["TotalCount"], 5);

    // Closed: no further messages; the next one comes from another grid.
    post("/CloseDataSession", R"({"requestControlId":"live","view":"AlertList"})", session);
    ASSERT_EQ(grid("AlertProtocol", "other", 0, 1).status, 200);
    events->onAlertUpdated(AlertUpdate{alert(10, "newest"), 1});
    EXPECT_EQ(socket.next(), message(R"("Data":)" + row(10, "newest") +
                                     R"(,"Index":0,"RequestControlId":"other","TotalCount":7,"Type":0)"));
}

// A change whose row would pass a page's size is left out for its grid
// alone; the other grids' changes, of the same and the next events, still
// come, in the order of the events.
TEST_F(OperatorGrids, AChangeTooLargeForAPageCostsOnlyItsOwnMessage) {
    OperatorWebsocket socket(websocketUrl(session));
    ASSERT_EQ(socket.next()["event"], "open");
    json wide{{"language", "0"},
              {"view", "AlertList"},
              {"query",
               {{"RequestControlId", "wide"},
                {"Columns", std::vector<std::string>(1024, "Comment")},
                {"Filter", json::array()},
                {"Sort", json::array()},
                {"Offset", 0},
                {"Count", 3}}}};
    ASSERT_EQ(post("/GetGridData", wide.dump(), session).status, 200);
    ASSERT_EQ(grid("AlertList", "live", 0, 3).status, 200);
    auto const events = broker->getAlertUpdateHandler();
    auto message = [](std::string const& options) {
        return json{{"event", "message"}, {"data", R"({"options":{)" + options + R"(},"type":"dataChanged"})"}};
    };

    // A comment of 4 KiB of control characters: six bytes each in JSON, so
    // a row of 1,024 of them is 24 MiB.
    auto commented = alert(5, "alert 5");
    commented.comment = std::string(4096, '\x01');
    events->onAlertUpdated(AlertUpdate{commented, 2});
    events->onAlertUpdated(AlertUpdate{alert(9, "new"), 1});
    EXPECT_EQ(socket.next(), message(R"("Data":)" + row(5, "alert 5") +
                                     R"(,"Index":0,"RequestControlId":"live","TotalCount":5,"Type":1)"));
    EXPECT_EQ(socket.next(), message(R"("Data":)" + row(9, "new") +
                                     R"(,"Index":0,"RequestControlId":"live","TotalCount":6,"Type":0)"));
    // The wide grid's small change of the next event arrives; its own large
    // one did not.
    auto const options = json::parse(socket.next().at("data").get<std::string>()).at("options");
    EXPECT_EQ(options.at("RequestControlId"), "wide");
    EXPECT_EQ(options.at("Type"), 0);
    EXPECT_EQ(options.at("Data").size(), 1024u);
}

// A session toggling a trigger as fast as it can, while the server's loop is
// held (here by a question to the alert notifier): every toggle raises an
// alert with long texts, it goes, and the notifier ends the one raised a
// hundred toggles before. What waits for the loop stays within the server's
// bound, and once the loop is free every open alert is listed, the newest
// first; an alert that ended while the changes waited is listed as open
// nowhere.
TEST_F(OperatorGrids, AFloodOfAlertChangesWaitsWithinItsBoundAndEveryOpenAlertIsListed) {
    ASSERT_TRUE(holdLoop());

    constexpr std::uint64_t FIRST = 1000;
    constexpr std::uint64_t TOGGLES = 1000;
    constexpr std::uint64_t OPEN = 100;
    std::string const text(4000, 't');
    auto const raised = [&](std::uint64_t id) {
        auto a = alert(id, text);
        a.texts[1] = text;
        a.texts[2] = text;
        return a;
    };
    auto const events = broker->getAlertUpdateHandler();
    auto const before = ::mallinfo2().uordblks;
    auto first = alert(1, "alert 1");
    first.state = AlertState::Ended;
    events->onAlertUpdated(AlertUpdate{first, 3});
    for (std::uint64_t i = 0; i < TOGGLES; ++i) {
        auto a = raised(FIRST + i);
        events->onAlertUpdated(AlertUpdate{a, 1});
        a.state = AlertState::GoneUnacknowledged;
        a.goneTime = a.creationTime;
        events->onAlertUpdated(AlertUpdate{a, 2});
        if (i < OPEN) continue;
        auto older = raised(FIRST + i - OPEN);
        older.state = AlertState::Ended;
        events->onAlertUpdated(AlertUpdate{older, 3});
    }
    auto const grown = ::mallinfo2().uordblks - before;
    // The open alerts themselves (about 1.2 MB) besides the bound.
    EXPECT_LT(grown, TessalWebserver::AlertChangesWaiting::BYTE_BOUND + 4 * 1024 * 1024);

    ASSERT_EQ(freeLoop(), 200);
    drainWebLoop();
    auto const open = grid("AlertList", "open", 0, 1000).json()["d"];
    ASSERT_EQ(open["TotalCount"], OPEN + 4) << "the flood's open alerts and alerts 2 to 5";
    for (std::uint64_t i = 0; i < OPEN; ++i) {
        EXPECT_EQ(open["Data"][i][0], static_cast<double>((FIRST + TOGGLES - 1 - i) * 10)) << i;
    }
    for (auto const& listed : open["Data"]) EXPECT_NE(listed[0], 10.0) << "alert 1 has ended";
    auto const protocol = grid("AlertProtocol", "protocol", 0, 0).json()["d"]["TotalCount"].get<std::uint64_t>();
    EXPECT_GE(protocol, OPEN + 4);
    EXPECT_LE(protocol, TOGGLES + 5);
}

// A driver publishing long texts as fast as it can while the server's loop
// is held: what waits for the loop stays within the bound of the batches
// waiting for it, however many come, and once the loop is free the screen
// that shows the tags is sent their newest values.
TEST_F(OperatorGrids, AFloodOfTagBatchesWaitsWithinItsBoundAndTheScreenGetsTheNewestValues) {
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(definitions);
    ASSERT_EQ(post("/RegisterTags", R"({"tagIds":["2_1_0","3_4_0"]})", session).status, 200);
    OperatorWebsocket socket(websocketUrl(session));
    ASSERT_EQ(socket.next()["event"], "open");
    ASSERT_TRUE(holdLoop());

    constexpr std::size_t TEXT = 16 * 1024;
    constexpr std::size_t BATCHES = 4 * TagBatchesWaiting::MAX_HELD_BYTES / TEXT;
    auto const textOf = [](std::size_t i) { return std::string(TEXT, static_cast<char>('a' + i % 26)); };
    auto const time = [](std::size_t i) {
        return TimePoint{std::chrono::milliseconds(T0 + static_cast<std::int64_t>(i))};
    };
    auto const drivers = broker->getTagUpdatedHandler();
    OstrelIot::Testing::MemoryPeak heap([] { return ::mallinfo2().uordblks; });
    for (std::size_t i = 1; i <= BATCHES; ++i) {
        drivers->tagsUpdated(std::make_shared<std::vector<TagUpdate> const>(
            std::vector<TagUpdate>{{"2_1", "", std::nullopt, {{0, static_cast<double>(i), time(i), TagState::OK}}},
                                   {"3_4", "", std::nullopt, {{0, textOf(i), time(i), TagState::OK}}}}));
        if (i % 64 == 0) heap.sample();
    }
    // Two holders wait: the tag cache's inbox, when its thread falls behind
    // the driver (a loaded machine), and the push's batches for the held
    // loop.
    EXPECT_LT(heap.growth(),
              TagBatchesWaiting::MAX_HELD_BYTES + TessalWebserver::TagHandling::WAITING_BATCH_BYTES + 4 * 1024 * 1024);

    ASSERT_EQ(freeLoop(), 200);
    // The screen's values in the order they come, until the newest number.
    std::map<std::string, json> shown;
    for (std::size_t messages = 0; messages <= BATCHES + 2 && shown["2_1_0"] != static_cast<double>(BATCHES);
         ++messages) {
        auto const event = socket.next();
        ASSERT_TRUE(event.is_object()) << "no message came";
        ASSERT_EQ(event["event"], "message") << event.dump().substr(0, 200);
        auto const data = json::parse(event["data"].get<std::string>());
        if (data["type"] != "tagUpdate") continue;
        for (auto const& value : data["options"]["tagValues"]) shown[value["UniqueId"]] = value["Value"];
    }
    EXPECT_EQ(shown["2_1_0"], static_cast<double>(BATCHES));
    EXPECT_EQ(shown["3_4_0"], textOf(BATCHES));
}

// Records saved in a flood while the server's loop is held, each as large
// as the long texts of its tags: what waits for the loop stays within the
// server's bound, and once the loop is free the table's grid lists the
// newest of them in order, and not the one deleted while they waited.
TEST_F(OperatorGrids, AFloodOfRecordChangesWaitsWithinItsBoundAndTheNewestAreListed) {
    openOrdersTable();
    ASSERT_TRUE(holdLoop());

    constexpr std::int32_t RECORDS = 200;
    std::string const text(200 * 1024, 'n');
    auto const events = broker->getDataManagementUpdateHandler();
    auto const before = ::mallinfo2().uordblks;
    for (std::int32_t id = 1; id <= RECORDS; ++id) {
        events->onDataManagementUpdated(DmItem{"orders", id, 0, {{"Id", id}, {"Name", text}}});
    }
    events->onDataManagementUpdated(DmItem{"orders", RECORDS, 2, {}});
    auto const grown = ::mallinfo2().uordblks - before;
    EXPECT_LT(grown, TessalWebserver::RecordChangesWaiting::BYTE_BOUND + 4 * 1024 * 1024);

    ASSERT_EQ(freeLoop(), 200);
    drainWebLoop();
    json const body{{"language", "0"},
                    {"view", "ordersView"},
                    {"query",
                     {{"RequestControlId", "r"},
                      {"Columns", {"Id"}},
                      {"Filter", json::array()},
                      {"Sort", json::array()},
                      {"Offset", 0},
                      {"Count", RECORDS}}}};
    auto const listed = post("/GetGridData", body.dump(), session).json()["d"];
    auto const total = listed["TotalCount"].get<std::int32_t>();
    EXPECT_GE(total, 1);
    ASSERT_EQ(listed["Data"].size(), static_cast<std::size_t>(total));
    for (std::int32_t i = 0; i < total; ++i) {
        EXPECT_EQ(listed["Data"][i][0], static_cast<double>(RECORDS - total + i)) << i;
    }
}

// Every change runs the filters of every open view: a session's grids hold
// a bounded number of them together, nested ones included, and a grid
// opened again counts once.
TEST_F(OperatorGrids, ASessionsGridsHoldABoundedNumberOfFilters) {
    json const hundred(100, json{{"ColumnName", "Text"}, {"FilterType", "Like"}, {"FilterValue", "a"}});
    json const nested = json::array({{{"ColumnName", "Text"},
                                      {"FilterType", "Like"},
                                      {"FilterValue", "a"},
                                      {"SubFilters", json(99, json{{"ColumnName", "Text"},
                                                                   {"FilterType", "Like"},
                                                                   {"FilterValue", "a"},
                                                                   {"SubFilterConnector", "AND"}})}}});
    EXPECT_EQ(grid("AlertList", "one", 0, 2, hundred).status, 200);
    EXPECT_EQ(grid("AlertList", "two", 0, 2, nested).status, 200);
    EXPECT_EQ(grid("AlertList", "three", 0, 2, hundred).status, 400);
    EXPECT_EQ(grid("AlertList", "three", 0, 2, json(56, hundred[0])).status, 200) << "256 in all";
    EXPECT_EQ(grid("AlertList", "one", 0, 2, hundred).status, 200) << "opened again";
    // The filters stay with another session's grids, not this one's.
    auto const other = openSession();
    EXPECT_EQ(grid("AlertList", "one", 0, 2, hundred, other).status, 200);
    ASSERT_EQ(post("/CloseDataSession", R"({"requestControlId":"two","view":"AlertList"})", session).status, 200);
    EXPECT_EQ(grid("AlertList", "four", 0, 2, hundred).status, 200);
}

// Every query of its own makes a view that lists each item it admits, 16
// bytes each however small the query: one address's grids keep at most 16
// views open (400 past them), a grid of a view already open still opens, a
// view closed with its last grid makes room, and another address opens its
// own.
TEST_F(OperatorGrids, OneAddressesGridsKeepABoundedNumberOfViews) {
    auto const own = [](int i) {
        return json::array({{{"ColumnName", "Text"}, {"FilterType", "Like"}, {"FilterValue", std::to_string(i)}}});
    };
    auto const greedy = openSession("{}", "127.0.0.2");
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(grid("AlertList", "g" + std::to_string(i), 0, 2, own(i), greedy, "127.0.0.2").status, 200) << i;
    }
    EXPECT_EQ(grid("AlertList", "g16", 0, 2, own(16), greedy, "127.0.0.2").status, 400);
    EXPECT_EQ(grid("AlertList", "same", 0, 2, own(3), openSession("{}", "127.0.0.2"), "127.0.0.2").status, 200)
        << "a view already open";
    ASSERT_EQ(post("/CloseDataSession", R"({"requestControlId":"g0","view":"AlertList"})", greedy, "127.0.0.2").status,
              200);
    EXPECT_EQ(grid("AlertList", "g16", 0, 2, own(16), greedy, "127.0.0.2").status, 200);
    EXPECT_EQ(grid("AlertList", "g", 0, 2, own(99), openSession("{}", "127.0.0.3"), "127.0.0.3").status, 200);
}

// One client cannot take the server's budget for the grids' queries from
// the other screens: the sessions it opens from its address, each with a
// grid of large filters, are refused (400) once they hold its share, a
// quarter of the budget, and another client's grid still opens.
TEST_F(OperatorGrids, OneClientsGridQueriesLeaveTheOtherScreensTheirShare) {
    startServer({{"maxBodySize", 2 * 1024 * 1024}});
    // About 0.8 MB held, within a session's MiB.
    json const large(200,
                     json{{"ColumnName", "Text"}, {"FilterType", "Like"}, {"FilterValue", std::string(4000, 'a')}});
    std::size_t opened = 0;
    // More than the server's 32 MiB hold: the old rule let one client take all.
    for (int screen = 0; screen < 48; ++screen) {
        auto const greedy = openSession("{}", "127.0.0.2");
        auto const status = grid("AlertList", "g", 0, 2, large, greedy, "127.0.0.2").status;
        ASSERT_TRUE(status == 200 || status == 400) << status;
        if (status == 400) break;
        ++opened;
    }
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened * 800'000, 8u * 1024 * 1024);
    EXPECT_EQ(grid("AlertList", "g", 0, 2, large, openSession("{}", "127.0.0.3"), "127.0.0.3").status, 200);
}

// Each holder of what the sessions' clients grow has its own bound, but one
// attack can fill several at once: messages waiting for websockets never
// opened (here each session's pushes of its own local text, written again
// and again), the filters of grids and the registrations of long arrays
// opened from several addresses. They
// share one budget with the server's answers, so that what the process
// holds for them together stays within it, beside the sessions' copies of
// their local texts; the holders refuse past it as at their own bounds
// (messages dropped, grids and registrations answered 400).
TEST_F(OperatorGrids, HoldersFilledTogetherStayWithinTheirSharedBudget) {
    startServer({{"maxBodySize", 2 * 1024 * 1024}});
    auto note = OstrelIot::Testing::tagDefinition("3_9", "Note", TagType::String, 0, std::string(), true);
    note.stringValue = TagDefinitionStringValues{0, DefinitionBounds::MAX_TEXT_LENGTH};
    auto list = definitions;
    list.push_back(note);
    list.push_back(
        OstrelIot::Testing::tagDefinition("3_10", "Levels", TagType::Numeric, DefinitionBounds::MAX_ARRAY_SIZE, 0.0));
    broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(list);
    webService().tagDefinitionListUpdated(makeTagDefinitionList(list));
    drainWebLoop();
    broker->getTagCacheService()->readAll(std::nullopt);

    // A text of the longest length, its number first, then four-byte
    // characters: 256 KiB.
    auto const text = [](std::size_t written) {
        auto result = std::to_string(written);
        result.insert(0, 20 - result.size(), '0');
        result.reserve(4 * DefinitionBounds::MAX_TEXT_LENGTH);
        for (std::uint32_t i = 20; i < DefinitionBounds::MAX_TEXT_LENGTH; ++i) result += "\xF0\x9F\x98\x80";
        return result;
    };
    constexpr int WRITERS = 4;
    // Each session's 6 MiB: 24 MiB in all, what the process holds for
    // clients but for the reserve it keeps for small holders.
    constexpr int WRITES = 24;
    // Past an address's 8 MiB of grids, and past the server's 32 MiB.
    constexpr int GRID_ADDRESSES = 6;
    constexpr int GRIDS_PER_ADDRESS = 12;
    json const filters(200,
                       json{{"ColumnName", "Text"}, {"FilterType", "Like"}, {"FilterValue", std::string(4000, 'a')}});
    // Nearly every element of the long array, about 2.6 MB registered; each
    // address's its own (the same content is held once).
    auto const registration = [](int address) {
        auto levels = json::array();
        for (auto i = static_cast<std::uint32_t>(address); i < DefinitionBounds::MAX_ARRAY_SIZE; ++i) {
            levels.push_back("3_10_" + std::to_string(i));
        }
        return json{{"tagIds", levels}}.dump();
    };

    drainWebLoop();
    auto const heapBefore = OstrelIot::Testing::heapInUse();
    // Each writer from an address of its own, so that no address passes
    // its share of what the process holds for clients.
    std::vector<std::pair<std::uint64_t, std::string>> writers;
    for (int i = 0; i < WRITERS; ++i) {
        auto const from = "127.0.0." + std::to_string(20 + i);
        writers.emplace_back(openSession("{}", from), from);
        ASSERT_EQ(post("/RegisterTags", R"({"tagIds":["3_9_0"]})", writers.back().first, from).status, 200);
    }
    std::size_t written = 0;
    for (int round = 0; round < WRITES; ++round) {
        for (auto const& [writer, from] : writers) {
            auto const body = json{{"tagId", "3_9_0"}, {"value", text(written++)}}.dump();
            ASSERT_EQ(post("/WriteTag", body, writer, from).status, 200) << written;
        }
    }
    int opened = 0;
    int refused = 0;
    for (int address = 0; address < GRID_ADDRESSES; ++address) {
        auto const from = "127.0.0." + std::to_string(2 + address);
        auto const status = post("/RegisterTags", registration(address), openSession("{}", from), from).status;
        ASSERT_TRUE(status == 200 || status == 400) << status;
        (status == 200 ? opened : refused)++;
        for (int i = 0; i < GRIDS_PER_ADDRESS; ++i) {
            auto const status = grid("AlertList", "g", 0, 2, filters, openSession("{}", from), from).status;
            ASSERT_TRUE(status == 200 || status == 400) << status;
            (status == 200 ? opened : refused)++;
        }
    }
    // The pushes of the last writes have reached their sessions.
    broker->getTagCacheService()->readAll(std::nullopt);
    drainWebLoop();
    auto const heap = OstrelIot::Testing::heapInUse();
    auto const grown = heap - std::min(heap, heapBefore);
    EXPECT_GE(opened, 1) << "each holder took its part";
    EXPECT_GE(refused, 1);
    if (OstrelIot::Testing::HEAP_FIGURES) {
        // The shared budget, the local copies (one text per session) and
        // the sessions themselves; each holder's own bound let the process
        // hold 32 MiB of messages, 24 MiB of filters (to where their
        // reserve begins) and 12 MiB of registrations.
        EXPECT_LE(grown,
                  TessalWebserver::SessionLimits::HELD_FOR_CLIENTS_BYTES + WRITERS * text(0).size() + 4 * 1024 * 1024)
            << "opened " << opened << ", refused " << refused;
    }
    std::cout << "heap grown by " << grown << " bytes: grids and registrations taken " << opened << ", refused "
              << refused << "\n";
}

// Ids, views, languages and column names are names: each at most 4 KiB,
// as a filter value, so that a session's grids cannot hold a megabyte per
// grid under an id the query bytes do not count.
TEST_F(OperatorGrids, EveryTextOfAGridRequestIsAtMost4KiB) {
    std::string const longest(4096, 'n');
    std::string const tooLong(4097, 'n');
    auto query = [](std::string const& id, std::string const& column, std::string const& language) {
        return json{{"language", language},
                    {"view", "AlertList"},
                    {"query",
                     {{"RequestControlId", id},
                      {"Columns", {"Number", column}},
                      {"Filter", json::array()},
                      {"Sort", json::array()},
                      {"Offset", 0},
                      {"Count", 2}}}};
    };
    struct Case {
        char const* what;
        json body;
        int status;
    };
    Case const cases[] = {
        {"texts of 4 KiB", query(longest, longest, longest), 200},
        {"an id past it", query(tooLong, "Text", "0"), 400},
        {"a column past it", query("g", tooLong, "0"), 400},
        {"a language past it", query("g", "Text", tooLong), 400},
        {"an id of 500 KiB", query(std::string(500 * 1024, 'n'), "Text", "0"), 400},
    };
    for (auto const& c : cases) EXPECT_EQ(post("/GetGridData", c.body.dump(), session).status, c.status) << c.what;
    EXPECT_EQ(
        post("/CloseDataSession", json{{"requestControlId", tooLong}, {"view", "AlertList"}}.dump(), session).status,
        400);
}

TEST_F(OperatorGrids, TheRowJustBelowTheWindowIsInsideForANewRowOnly) {
    OperatorWebsocket socket(websocketUrl(session));
    ASSERT_EQ(socket.next()["event"], "open");
    ASSERT_EQ(grid("AlertList", "w", 0, 3).status, 200);  // rows 5, 4, 3
    auto const events = broker->getAlertUpdateHandler();
    auto options = [&] { return json::parse(socket.next().at("data").get<std::string>()).at("options"); };

    // Alert 2 at position 3 ends: the browser does not hold it.
    auto ended = alert(2, "alert 2");
    ended.state = AlertState::Ended;
    events->onAlertUpdated(AlertUpdate{ended, 3});
    EXPECT_EQ(options(), json::parse(R"({"RequestControlId":"w","TotalCount":4,"Type":4})"));
    // Back at position 3: it extends the browser's rows.
    events->onAlertUpdated(AlertUpdate{alert(2, "alert 2"), 2});
    auto const added = options();
    EXPECT_EQ(added["Type"], 0);
    EXPECT_EQ(added["Index"], 3);
    // Now held: a change is sent, and the next page starts after it.
    events->onAlertUpdated(AlertUpdate{alert(2, "again"), 2});
    EXPECT_EQ(options()["Index"], 3);
    EXPECT_EQ(fetch("w", false).json()["d"].size(), 1u);
}

// Screens that hold the same rows of a grid share one message; a screen
// whose window starts lower gets its own.
TEST_F(OperatorGrids, ScreensWithTheSameWindowShareAMessageAndOthersGetTheirOwn) {
    auto const same = openSession();
    auto const lower = openSession();
    ASSERT_EQ(grid("AlertList", "live", 0, 3).status, 200);
    ASSERT_EQ(grid("AlertList", "live", 0, 3, json::array(), same).status, 200);
    ASSERT_EQ(grid("AlertList", "live", 1, 3, json::array(), lower).status, 200);
    OperatorWebsocket first(websocketUrl(session));
    OperatorWebsocket second(websocketUrl(same));
    OperatorWebsocket third(websocketUrl(lower));
    for (auto* socket : {&first, &second, &third}) ASSERT_EQ(socket->next()["event"], "open");
    auto options = [](OperatorWebsocket& socket) {
        return json::parse(socket.next().at("data").get<std::string>()).at("options");
    };

    broker->getAlertUpdateHandler()->onAlertUpdated(AlertUpdate{alert(9, "new"), 1});
    for (auto* socket : {&first, &second}) {
        EXPECT_EQ(options(*socket), json::parse(R"({"Data":)" + row(9, "new") +
                                                R"(,"Index":0,"RequestControlId":"live","TotalCount":6,"Type":0})"));
    }
    EXPECT_EQ(options(third), json::parse(R"({"RequestControlId":"live","TotalCount":6,"Type":4})"));

    broker->getAlertUpdateHandler()->onAlertUpdated(AlertUpdate{alert(4, "changed"), 2});
    for (auto* socket : {&first, &second}) EXPECT_EQ(options(*socket)["Index"], 2);
    EXPECT_EQ(options(third)["Index"], 1);
}

// Each change meets the shared cache once: a new alert is new on both servers.
TEST_F(OperatorGrids, BothServersSendTheSameChangeToTheirOwnSessions) {
    OstrelIot::Testing::TempDirectory certificates;
    auto const certificate = (certificates / "server.crt").string();
    auto const key = (certificates / "server.key").string();
    ASSERT_EQ(OstrelIot::Testing::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                                             "-keyout " +
                                             shellQuoted(key) + " -out " + shellQuoted(certificate) + " 2>/dev/null")
                  .exitCode,
              0);
    startServer(
        {{"httpsEnabled", true}, {"httpsPort", 0}, {"httpsCertificateFile", certificate}, {"httpsKeyFile", key}});
    ASSERT_NE(httpsPort, 0);
    auto const plain = openSession();
    auto const opened = request("POST", "https://127.0.0.1:" + std::to_string(httpsPort) + "/OpenSession", "{}");
    auto const secure = json::parse(opened.json().at("d").get<std::string>()).at("sessionId").get<std::uint64_t>();
    auto const body = json{
        {"language", "0"},
        {"view", "AlertList"},
        {"query",
         {{"RequestControlId", "g"},
          {"Columns", {"Number"}},
          {"Filter", json::array()},
          {"Sort", json::array()},
          {"Offset", 0},
          {"Count", 2}}}}.dump();
    ASSERT_EQ(post("/GetGridData", body, plain).status, 200);
    ASSERT_EQ(request("POST", "https://127.0.0.1:" + std::to_string(httpsPort) + "/GetGridData", body,
                      {"-H", "sessionid: " + std::to_string(secure)})
                  .status,
              200);
    OperatorWebsocket plainSocket(websocketUrl(plain));
    OperatorWebsocket secureSocket(
        "wss://127.0.0.1:" + std::to_string(httpsPort) + "/?sessionId=" + std::to_string(secure), {"--insecure"});
    ASSERT_EQ(plainSocket.next()["event"], "open");
    ASSERT_EQ(secureSocket.next()["event"], "open");
    broker->getAlertUpdateHandler()->onAlertUpdated(AlertUpdate{alert(20, "new"), 1});
    auto const expected = json{
        {"event", "message"},
        {"data",
         R"({"options":{"Data":[200.0],"Index":0,"RequestControlId":"g","TotalCount":6,"Type":0},"type":"dataChanged"})"}};
    EXPECT_EQ(plainSocket.next(), expected);
    EXPECT_EQ(secureSocket.next(), expected);
}

TEST_F(OperatorGrids, RecordGridsFollowTheirTablesHeaderKind) {
    DataManagementDefinition orders;
    orders.id = "orders";
    orders.headerType = DataHeaderType::Order;
    DmItem record;
    record.dmId = "orders";
    record.id = 1;
    record.values = {{"Id", 1}, {"OrderStart", 5000.0}, {"CreatedOn", 6000.0}, {"Name", "batch"}};
    broker->getDataManagementInitializedHandler()->dataManagementInitialized({record}, {orders});
    broker->getDataManagementInitializedHandler()->dataViewsInitialized(
        {DataViewDefinition{"ordersView", "orders", {}, {}}, DataViewDefinition{"lost", "nothing", {}, {}}});
    drainWebLoop();
    json body{{"language", "0"},
              {"view", "ordersView"},
              {"query",
               {{"RequestControlId", "r"},
                {"Columns", {"Name", "OrderStart", "CreatedOn"}},
                {"Filter", nullptr},
                {"Sort", nullptr},
                {"Offset", 0},
                {"Count", 5}}}};
    EXPECT_EQ(post("/GetGridData", body.dump(), session).json()["d"]["Data"],
              json::parse(R"([["batch","/Date(5000)/",6000.0]])"));
    body["view"] = "lost";
    EXPECT_EQ(post("/GetGridData", body.dump(), session).status, 400) << "a view of an unknown table";

    // Changes use the Default kind's dates; a row that cannot be converted
    // costs its own message only.
    OperatorWebsocket socket(websocketUrl(session));
    ASSERT_EQ(socket.next()["event"], "open");
    auto broken = record;
    broken.values["CreatedOn"] = "yesterday";
    broker->getDataManagementUpdateHandler()->onDataManagementUpdated(broken);
    // Taken by the loop before the next change of the record, which would
    // otherwise replace it while it waits.
    EXPECT_TRUE(log.waitFor("tessal-webserver: Couldn't send a change of grid \"r\""));
    record.values["Name"] = "renamed";
    broker->getDataManagementUpdateHandler()->onDataManagementUpdated(record);
    auto const changed = json::parse(socket.next().at("data").get<std::string>());
    EXPECT_EQ(changed["options"]["Data"], json::parse(R"(["renamed",5000.0,"/Date(6000)/"])"));
    EXPECT_EQ(changed["options"]["Type"], 1);
    record.changeType = 2;
    broker->getDataManagementUpdateHandler()->onDataManagementUpdated(record);
    auto const removed = json::parse(socket.next().at("data").get<std::string>());
    EXPECT_EQ(removed["options"]["Type"], 2);
    EXPECT_EQ(removed["options"]["TotalCount"], 0);
}

// A screen can ask for a record grid before data management has handed
// over the record tables and their views (the operator server answers
// first). Answered as an unknown view, the grid would show nothing and
// never learn of a record saved later: it is refused until both have come.
TEST_F(OperatorGrids, ARecordGridIsRefusedUntilItsTableAndViewHaveCome) {
    OperatorWebsocket socket(websocketUrl(session));
    ASSERT_EQ(socket.next()["event"], "open");
    EXPECT_EQ(grid("ordersView", "early", 0, 5).status, 400) << "nothing handed over yet";
    EXPECT_EQ(grid("NoSuchView", "early", 0, 5).status, 400) << "no view is known to be unknown yet";
    DataManagementDefinition orders;
    orders.id = "orders";
    orders.headerType = DataHeaderType::Order;
    broker->getDataManagementInitializedHandler()->dataManagementInitialized({}, {orders});
    drainWebLoop();
    EXPECT_EQ(grid("ordersView", "early", 0, 5).status, 400) << "the table without its view";
    broker->getDataManagementInitializedHandler()->dataViewsInitialized(
        {DataViewDefinition{"ordersView", "orders", {}, {}}});
    drainWebLoop();
    auto const page = grid("ordersView", "early", 0, 5);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.json()["d"]["TotalCount"], 0);

    // The grid opened now learns of a record saved later.
    DmItem record;
    record.dmId = "orders";
    record.id = 1;
    record.values = {{"Id", 1}, {"Name", "batch"}};
    broker->getDataManagementUpdateHandler()->onDataManagementUpdated(record);
    auto const created = json::parse(socket.next().at("data").get<std::string>());
    EXPECT_EQ(created["type"], "dataChanged");
    EXPECT_EQ(created["options"]["RequestControlId"], "early");
    EXPECT_EQ(created["options"]["Type"], 0);
    EXPECT_EQ(created["options"]["TotalCount"], 1);
}

TEST_F(OperatorGrids, ExportThenDownloadOnceWithinASecond) {
    ASSERT_EQ(grid("AlertList", "g", 0, 2).status, 200);
    auto direct = [&](std::string const& method, std::string const& target, std::string const& body, std::uint64_t in) {
        using namespace OstrelIot::Testing::Program;
        auto const request = httpRequest(method, target, body, "sessionid: " + std::to_string(in) + "\r\n");
        return roundTrip(port, request, std::chrono::seconds(60)).value_or(HttpReply{});
    };
    auto exportGrid = [&](std::string const& format, std::uint64_t in) {
        json body{
            {"view", "AlertList"},
            {"info",
             {{"ExportFormat", format},
              {"Query",
               {{"RequestControlId", "g"},
                {"Columns", {"Number", "Text"}},
                {"Filter", json::array()},
                {"Sort", json::array()}}},
              {"ExportColumns",
               {{{"Caption", "No."}, {"DataField", "Number"}}, {{"Caption", "Message"}, {"DataField", "Text"}}}}}}};
        auto const reply = direct("POST", "/ExportGridData", body.dump(), in);
        EXPECT_EQ(reply.status, 200);
        return reply.json().at("d").get<std::string>();
    };
    auto downloadGet = [&](std::string const& id, std::uint64_t in) {
        return direct("GET", "/DownloadCachedFile?fileId=" + id, {}, in);
    };

    // A file lives for a second after its export. The time from sending the
    // export to receiving the download bounds the time the server saw
    // between the two from above: only below a second does a refusal or a
    // missing file say something, so a slower round (a loaded machine) is
    // done again. Both go from this process: starting curl twice alone took
    // over a second in every round at load 70.
    auto withinTheLifetime = [](auto round) {
        decltype(std::optional(round())) result;
        for (auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
             !result && std::chrono::steady_clock::now() < until;) {
            auto const sent = std::chrono::steady_clock::now();
            auto answer = round();
            if (std::chrono::steady_clock::now() - sent < std::chrono::seconds(1)) result = std::move(answer);
        }
        return result;
    };
    auto const first = withinTheLifetime([&] {
        auto const id = exportGrid("Excel", session);
        return std::pair(id, downloadGet(id, session));
    });
    ASSERT_TRUE(first) << "no export and download took less than a second";
    auto const& [id, file] = *first;
    EXPECT_EQ(id.size(), 36u);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=Export.csv");
    EXPECT_FALSE(file.header("Content-Type"));
    EXPECT_EQ(file.body,
              "No.;Message\r\n50;alert 5\r\n40;'=SUM(A1:A9)\r\n30;\"a;b \"\"c\"\"\"\r\n20;alert 2\r\n10;alert 1");
    EXPECT_EQ(downloadGet(id, session).status, 400) << "once";

    auto const other = openSession();
    auto const foreign = withinTheLifetime([&] { return downloadGet(exportGrid("Recipe", session), other); });
    ASSERT_TRUE(foreign) << "no export and download took less than a second";
    EXPECT_EQ(foreign->status, 400) << "only the exporting session";
    auto const own = withinTheLifetime([&] { return downloadGet(exportGrid("Recipe", session), session); });
    ASSERT_TRUE(own) << "no export and download took less than a second";
    EXPECT_EQ(own->body, "Not implemented in embedded systems: export in XML");
    EXPECT_EQ(downloadGet("", session).status, 400);

    // The file's cells are bounded: export columns times rows.
    json wide{
        {"view", "AlertList"},
        {"info",
         {{"ExportFormat", "Excel"},
          {"Query",
           {{"RequestControlId", "g"}, {"Columns", {"Number"}}, {"Filter", json::array()}, {"Sort", json::array()}}},
          {"ExportColumns", json::array()}}}};
    for (int i = 0; i < 1024; ++i) {
        wide["info"]["ExportColumns"].push_back({{"Caption", "n" + std::to_string(i)}, {"DataField", "Number"}});
    }
    EXPECT_EQ(post("/ExportGridData", wide.dump(), session).status, 200) << "1024 x 5 cells";
    wide["info"]["ExportColumns"].push_back({{"Caption", "one more"}, {"DataField", "Number"}});
    EXPECT_EQ(post("/ExportGridData", wide.dump(), session).status, 400) << "more than 1024 export columns";
    wide["info"]["ExportColumns"].erase(1024);
    std::vector<Alert> many;
    for (std::uint64_t id = 1; id <= 10'000; ++id) many.push_back(alert(id, "alert"));
    broker->getAlertsInitializedHandler()->alertsInitialized(many);
    drainWebLoop();
    EXPECT_EQ(post("/ExportGridData", wide.dump(), session).status, 400) << "1024 x 10,000 cells";
    wide["info"]["ExportColumns"] = json::array({{{"Caption", "n"}, {"DataField", "Number"}}});
    EXPECT_EQ(post("/ExportGridData", wide.dump(), session).status, 200) << "10,000 cells";

    // The file's lifetime is what is tested here: the time passing is the condition.
    auto const late = exportGrid("Excel", session);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(downloadGet(late, session).status, 400);
    EXPECT_TRUE(log.contains("ExportGridData, Format: \"Excel\", View \"AlertList\""));
}

// An export refused on its worker for want of room on the disk (here its
// folder cannot be made: a file stands in its place) is answered 503, as
// often as a client asks; its line is written a limited number of times,
// the grid's and the trend's alike.
TEST_F(OperatorGrids, ExportsRefusedForWantOfRoomWriteALimitedLine) {
    ASSERT_EQ(grid("AlertList", "g", 0, 2).status, 200);
    auto const folder = TessalWebserver::ExportFile::defaultFolder();
    std::filesystem::create_directories(folder.parent_path());
    OstrelIot::Testing::writeTextFile(folder, "not a folder");
    json const gridExport{
        {"view", "AlertList"},
        {"info",
         {{"ExportFormat", "Excel"},
          {"Query",
           {{"RequestControlId", "g"}, {"Columns", {"Number"}}, {"Filter", json::array()}, {"Sort", json::array()}}},
          {"ExportColumns", {{{"Caption", "No."}, {"DataField", "Number"}}}}}}};
    json const trendExport{{"filename", "trend"}, {"from", 0}, {"to", 1000}, {"traceTagIds", {"2_1_0"}}};
    struct Case {
        char const* route;
        json body;
        char const* line;
    };
    for (auto const& c : {Case{"/ExportGridData", gridExport, "A grid export was refused"},
                          Case{"/ExportLoggerData", trendExport, "A trend export was refused"}}) {
        auto const asks = 3 * LogRepeatLimiter::MAX_LINES;
        for (std::size_t i = 0; i < asks; ++i) {
            using namespace OstrelIot::Testing::Program;
            auto const request =
                httpRequest("POST", c.route, c.body.dump(), "sessionid: " + std::to_string(session) + "\r\n");
            auto const reply = roundTrip(port, request, std::chrono::seconds(60));
            ASSERT_TRUE(reply) << c.route;
            ASSERT_EQ(reply->status, 503) << c.route;
        }
        // Each answer leaves after its line.
        EXPECT_GE(log.count(c.line), 1u) << c.route;
        EXPECT_LE(log.count(c.line), LogRepeatLimiter::MAX_LINES) << c.route;
        EXPECT_TRUE(log.contains("Couldn't make an export file")) << log.dump();
    }
}

// Clients that ask for grid pages and export downloads on many connections
// and never read make the server hold at most their address's share of its
// answer budget: a page is held whole while it is written, past the share
// the answer is 503, and an export is read from disk as the client takes
// it, held nowhere in memory. A newcomer still gets its page; a client
// that reads on gets the very bytes a reading client gets, and what the
// connections held is given back once they close.
TEST_F(OperatorGrids, PagesAndDownloadsThatClientsNeverReadHoldWithinTheAnswerBudget) {
    using namespace OstrelIot::Testing::Program;
    // A page of 1,000 alerts of 4,000-character texts is 4 MB, their export as much.
    std::vector<Alert> many;
    for (std::uint64_t id = 1; id <= 1000; ++id) {
        many.push_back(alert(id, std::string(4000, static_cast<char>('a' + id % 26))));
    }
    broker->getAlertsInitializedHandler()->alertsInitialized(many);
    drainWebLoop();
    auto const stalling = openSession("{}", "127.0.0.2");
    auto const newcomer = openSession("{}", "127.0.0.3");
    auto sessionField = [](std::uint64_t in) { return "sessionid: " + std::to_string(in) + "\r\n"; };
    auto pageRequest = [&](std::uint64_t in) {
        json body{{"language", "0"},
                  {"view", "AlertList"},
                  {"query",
                   {{"RequestControlId", "all"},
                    {"Columns", {"Number", "Text", "RegTime"}},
                    {"Filter", json::array()},
                    {"Sort", json::array()},
                    {"Offset", 0},
                    {"Count", 1000}}}};
        return httpRequest("POST", "/GetGridData", body.dump(), sessionField(in));
    };
    json const exportBody{
        {"view", "AlertList"},
        {"info",
         {{"ExportFormat", "Excel"},
          {"Query",
           {{"RequestControlId", "all"},
            {"Columns", {"Number", "Text"}},
            {"Filter", json::array()},
            {"Sort", json::array()}}},
          {"ExportColumns",
           {{{"Caption", "No."}, {"DataField", "Number"}}, {{"Caption", "Message"}, {"DataField", "Text"}}}}}}};
    // An export and its download on a connection of the stalling client,
    // again when the download came later than the file's second (a loaded
    // machine); nothing when none came within a few minutes.
    auto exportAndAsk = [&]() -> std::unique_ptr<UnreadAnswer> {
        for (auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
             std::chrono::steady_clock::now() < until;) {
            auto const exported =
                roundTrip(port, httpRequest("POST", "/ExportGridData", exportBody.dump(), sessionField(stalling)),
                          std::chrono::seconds(60), "127.0.0.2");
            if (!exported || exported->status != 200) return nullptr;
            auto const id = exported->json().at("d").get<std::string>();
            auto asked = std::make_unique<UnreadAnswer>(
                port, httpRequest("GET", "/DownloadCachedFile?fileId=" + id, {}, sessionField(stalling)), "127.0.0.2");
            auto const status = asked->status();
            if (status == 200) return asked;
            if (status != 400) return nullptr;
        }
        return nullptr;
    };
    // What one client may make the server hold for answers it never reads:
    // two pages of the largest size, the web layer's share of an address.
    constexpr std::size_t twoPages = 2 * 8 * 1024 * 1024;

    auto const expected = roundTrip(port, pageRequest(newcomer), std::chrono::seconds(60), "127.0.0.3");
    ASSERT_TRUE(expected);
    ASSERT_EQ(expected->status, 200);
    ASSERT_GT(expected->body.size(), 4'000'000u);
    auto const expectedFile = exportAndAsk();
    ASSERT_TRUE(expectedFile) << "no export was downloaded";
    auto const file = expectedFile->rest();
    ASSERT_TRUE(file);
    ASSERT_GT(file->body.size(), 4'000'000u);
    EXPECT_EQ(file->header("Content-Length"), std::to_string(file->body.size()));
    EXPECT_EQ(webService().answerWaitingBytes(), 0u);

    // Twenty pages asked for on connections that never read.
    std::vector<std::unique_ptr<UnreadAnswer>> pages;
    std::size_t refused = 0;
    for (int i = 0; i < 20; ++i) {
        auto asked = std::make_unique<UnreadAnswer>(port, pageRequest(stalling), "127.0.0.2");
        auto const status = asked->status();
        if (status == 200) {
            pages.push_back(std::move(asked));
        } else {
            EXPECT_EQ(status, 503);
            ++refused;
        }
        EXPECT_LE(webService().answerWaitingBytes(), twoPages);
    }
    EXPECT_FALSE(pages.empty());
    EXPECT_GT(refused, 0u) << "every page was held";
    auto const heldByPages = webService().answerWaitingBytes();
    EXPECT_LE(heldByPages, twoPages);

    // Eight export downloads that never read: 32 MB, twice the address's share.
    std::vector<std::unique_ptr<UnreadAnswer>> downloads;
    for (int i = 0; i < 8; ++i) {
        downloads.push_back(exportAndAsk());
        ASSERT_TRUE(downloads.back()) << "download " << i << " was not answered 200";
        EXPECT_EQ(webService().answerWaitingBytes(), heldByPages) << "download " << i;
    }

    auto const page = roundTrip(port, pageRequest(newcomer), std::chrono::seconds(60), "127.0.0.3");
    ASSERT_TRUE(page) << "the newcomer's page";
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(page->body == expected->body);

    // The client reads on.
    auto const late = pages.front()->rest();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->head, expected->head);
    EXPECT_TRUE(late->body == expected->body);
    auto const lateFile = downloads.back()->rest();
    ASSERT_TRUE(lateFile);
    EXPECT_EQ(lateFile->head, file->head);
    EXPECT_TRUE(lateFile->body == file->body);

    pages.clear();
    downloads.clear();
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return webService().answerWaitingBytes() == 0; }))
        << webService().answerWaitingBytes();
}

}  // namespace
