// Alarms end to end: the ostrel-iot program on a copy of the example
// project, driven over loopback like an operator screen. A tag written with
// "/WriteTag" raises an alert that lands in the "alert-logger" database, in
// the alert grid and in every session's message box; the operator's routes
// end it per its acknowledgement kind, and a restart brings the current
// alerts back.
#include "OperatorTestSupport.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <set>
#include <sstream>

using namespace OstrelIot::TessalWebserver::Testing;
using nlohmann::json;
using OstrelIot::Testing::Program::RunningProgramTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The example's definitions used here (Messages.json): 2001 "Acknowledgement"
// on LevelHistory[0] > 90, 2002 "NoAcknowledgement" on RecipeTime > 600,
// 2003 "AcknowledgementAndTrigger" on OrderQuantity > 1000, 2004 "Comment"
// on LevelHistory[1] > 90.
class OperatorAlerts : public RunningProgramTest {
protected:
    void SetUp() override { start(); }
    void start() { startProgram(); }
    void stop() { stopProgram(); }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::uint64_t openSession() {
        auto const opened = request("POST", base() + "/OpenSession", "{}");
        EXPECT_EQ(opened.status, 200) << "exit " << opened.clientExit << " " << opened.head << opened.body;
        return json::parse(opened.json().at("d").get<std::string>()).at("sessionId").get<std::uint64_t>();
    }
    HttpReply post(std::uint64_t session, std::string const& path, json const& body) {
        return request("POST", base() + path, body.dump(), {"-H", "sessionid: " + std::to_string(session)});
    }
    std::unique_ptr<OperatorWebsocket> websocket(std::uint64_t session) {
        auto socket = std::make_unique<OperatorWebsocket>("ws://127.0.0.1:" + std::to_string(port) +
                                                          "/?sessionId=" + std::to_string(session));
        EXPECT_EQ(socket->next()["event"], "open");
        return socket;
    }
    // The first message of the socket that passes the check; null after 30 s.
    static json waitForMessage(OperatorWebsocket& socket, std::function<bool(json const&)> const& check) {
        for (auto const until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            auto const event = socket.next(1s);
            if (event.is_null() || event["event"] != "message") continue;
            auto const data = json::parse(event["data"].get<std::string>(), nullptr, false);
            if (!data.is_discarded() && check(data)) return data;
        }
        return nullptr;
    }
    // Whether a message holding the text comes within 30 s.
    static bool waitForText(OperatorWebsocket& socket, std::string const& text) {
        for (auto const until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            auto const event = socket.next(1s);
            if (!event.is_null() && event["event"] == "message" &&
                event["data"].get<std::string>().find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The next box whose first alert is of the definition, or (without) is not.
    static json waitForBox(OperatorWebsocket& socket, std::uint64_t number, bool without = false) {
        return waitForMessage(socket, [&](json const& data) {
            if (data.value("type", "") != "pushMessageBox") return false;
            return (data["options"].value("number", std::uint64_t{0}) == number) != without;
        });
    }

    std::string sql(std::string const& query) {
        fs::path database;
        for (auto const& entry : fs::recursive_directory_iterator(installation.databases)) {
            if (entry.path().filename() == "alert-logger.db") database = entry.path();
        }
        auto const result = OstrelIot::Testing::runCommand("sqlite3 " + shellQuoted(database.string()) + " " +
                                                           shellQuoted(query) + " 2>&1");
        return result.output;
    }
    bool eventuallySql(std::string const& query, std::string const& expected) {
        return OstrelIot::Testing::eventually([&] { return sql(query) == expected; }, 10s);
    }
    // The definition numbers of the alert grid's rows.
    std::multiset<double> numbersOnPage(std::uint64_t session) {
        std::multiset<double> numbers;
        auto const page = alertPage(session);
        for (auto const& row : page.at("Data")) numbers.insert(row[0].get<double>());
        return numbers;
    }
    json alertPage(std::uint64_t session) {
        json const body{{"language", "0"},
                        {"view", "AlertList"},
                        {"query",
                         {{"RequestControlId", "alerts"},
                          {"Columns", {"Number", "Instance", "RegTime", "Text", "Comment"}},
                          {"Filter", json::array()},
                          {"Sort", json::array()},
                          {"Offset", 0},
                          {"Count", 50}}}};
        return post(session, "/GetGridData", body).json().at("d");
    }
    void write(std::uint64_t session, std::string const& tagId, double value) {
        ASSERT_EQ(post(session, "/WriteTag", json{{"tagId", tagId}, {"value", value}}).status, 200);
    }
};

TEST_F(OperatorAlerts, AnAlertIsRaisedShownAndEndedPerItsKindAndComesBackAfterARestart) {
    auto const operatorOne = openSession();
    auto const operatorTwo = openSession();
    auto socketOne = websocket(operatorOne);
    auto socketTwo = websocket(operatorTwo);
    ASSERT_EQ(post(operatorOne, "/RegisterTags", json{{"tagIds", {"2_3_0"}}}).status, 200);  // __Alert_Count
    EXPECT_EQ(numbersOnPage(operatorOne).count(2001), 0u);

    write(operatorOne, "2_17_0", 95);
    ASSERT_TRUE(eventuallySql("SELECT COUNT(*) FROM notifications WHERE definitionNumber = 2001", "1\n"));
    // The alarms on the example's device (1001 to 1003) are not raised from
    // the stand-in values of its tags, which the unreachable device leaves
    // in an error state ("Temperature out of range: 0 C", "Pump stopped").
    EXPECT_EQ(sql("SELECT COUNT(*) FROM notifications WHERE definitionNumber < 2000"), "0\n");
    auto const instance = std::stoull(sql("SELECT id FROM notifications WHERE definitionNumber = 2001"));
    for (auto* socket : {socketOne.get(), socketTwo.get()}) {
        auto const box = waitForBox(*socket, 2001);
        ASSERT_FALSE(box.is_null());
        EXPECT_EQ(box["options"]["instance"], instance);
        EXPECT_GE(box["options"]["totalCount"], 1);
        EXPECT_EQ(box["options"]["text"], "Level high: 95 percent");
        EXPECT_EQ(box["options"]["type"], 1);
    }
    auto const page = alertPage(operatorOne);
    auto const current = page.at("TotalCount").get<int>();
    EXPECT_TRUE(waitForText(*socketOne, R"("UniqueId":"2_3_0","Value":)" + std::to_string(current) + ".0"))
        << "__Alert_Count counts the current alerts";
    EXPECT_EQ(page.at("Data")[0][0], 2001.0) << "newest first";
    EXPECT_EQ(page.at("Data")[0][3], "Level high: 95 percent");
    {
        // "__Alert_LastAText" shows the text as the grid does.
        auto const watcher = openSession();
        auto watching = websocket(watcher);
        ASSERT_EQ(post(watcher, "/RegisterTags", json{{"tagIds", {"3_5_0"}}}).status, 200);
        EXPECT_TRUE(waitForText(*watching, R"("UniqueId":"3_5_0","Value":"Level high: 95 percent")"));
    }

    // A restart brings it back, with the same list, and raises nothing a
    // second time. The internal tags start from their defaults again, so
    // the trigger of 2001 has gone by then: an "Acknowledgement" alert stays
    // until it is acknowledged.
    auto const before = alertPage(operatorOne).at("Data");
    auto const rowsBefore = sql("SELECT COUNT(*) FROM notifications");
    stop();
    start();
    auto const again = openSession();
    auto socket = websocket(again);
    // The alert list comes after the services have started: until then the
    // page is empty.
    json shownAgain;
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            shownAgain = alertPage(again).at("Data");
            return shownAgain == before;
        },
        30s))
        << shownAgain.dump();
    EXPECT_EQ(sql("SELECT COUNT(*) FROM notifications"), rowsBefore) << "no alert raised a second time";
    ASSERT_EQ(post(again, "/MessageBoxCreated", json::object()).status, 200);
    EXPECT_FALSE(waitForBox(*socket, 2001).is_null()) << "the box counts the active alert again";

    // "Acknowledgement": the acknowledgement ends it.
    EXPECT_EQ(post(again, "/AcknowledgeMessages", json{{"keys", {{{"Number", 2001}, {"Instance", instance}}}}}).status,
              200);
    ASSERT_TRUE(
        eventuallySql("SELECT acknowledgeTime IS NOT NULL, goneTime IS NOT NULL FROM notifications WHERE "
                      "definitionNumber = 2001",
                      "1|1\n"));
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return numbersOnPage(again).count(2001) == 0; }, 10s));
    EXPECT_FALSE(waitForBox(*socket, 2001, true).is_null()) << "the box no longer shows it";
    // "Comment": commented while its trigger holds it stays, and ends with its trigger.
    write(again, "2_17_1", 95);
    ASSERT_TRUE(eventuallySql("SELECT COUNT(*) FROM notifications WHERE definitionNumber = 2004", "1\n"));
    auto const commented = std::stoull(sql("SELECT id FROM notifications WHERE definitionNumber = 2004"));
    EXPECT_EQ(post(again, "/CommentMessages",
                   json{{"keys", {{{"Number", 2004}, {"Instance", commented}}}}, {"comment", "valve checked"}})
                  .status,
              200);
    ASSERT_TRUE(eventuallySql("SELECT comment FROM notifications WHERE definitionNumber = 2004", "valve checked\n"));
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return numbersOnPage(again).count(2004) == 1; }, 10s));
    write(again, "2_17_1", 0);
    ASSERT_TRUE(eventuallySql("SELECT goneTime IS NOT NULL FROM notifications WHERE definitionNumber = 2004", "1\n"));

    // "NoAcknowledgement": a reset of the box ends it.
    write(again, "2_15_0", 700);
    ASSERT_FALSE(waitForBox(*socket, 2002).is_null());
    EXPECT_EQ(post(again, "/ResetMessages", json{{"requestControlId", "box"}}).status, 200);
    ASSERT_TRUE(eventuallySql("SELECT goneTime IS NOT NULL FROM notifications WHERE definitionNumber = 2002", "1\n"));

    // "AcknowledgementAndTrigger": gone first, then acknowledged from the grid.
    write(again, "2_16_0", 1500);
    ASSERT_FALSE(waitForBox(*socket, 2003).is_null());
    write(again, "2_16_0", 10);
    ASSERT_TRUE(eventuallySql("SELECT goneTime IS NOT NULL FROM notifications WHERE definitionNumber = 2003", "1\n"));
    alertPage(again);
    EXPECT_EQ(post(again, "/AcknowledgeMessages", json{{"requestControlId", "alerts"}}).status, 200);
    ASSERT_TRUE(
        eventuallySql("SELECT acknowledgeTime IS NOT NULL FROM notifications WHERE definitionNumber = 2003", "1\n"));
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            auto const numbers = numbersOnPage(again);
            return numbers.lower_bound(2000.0) == numbers.end();
        },
        10s));

    // Ids only as numbers in range; a grid the session never opened is refused.
    for (auto const& body : {json{{"keys", {{{"Number", -1}, {"Instance", 1}}}}},
                             json{{"keys", {{{"Number", 4294967296}, {"Instance", 1}}}}},
                             json{{"keys", {{{"Number", "2001"}, {"Instance", 1}}}}}, json{{"keys", json::array()}},
                             json{{"requestControlId", "never-opened"}}}) {
        auto const refused = post(again, "/AcknowledgeMessages", body);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_THAT(refused.body, ::testing::StartsWith("request not understood: ")) << body;
    }
}

// The answer of "/AcknowledgeMessages", "/CommentMessages" and
// "/ResetMessages" is the notifier's: 200 only when every named alert was
// changed, and the alert database holds the change when the answer comes;
// 400 naming what was refused otherwise, with the good keys of the request
// changed all the same. The grid hands its numbers on as doubles (2002.0).
TEST_F(OperatorAlerts, AChangeIsAnsweredOnceStoredAndARefusedKeyWith400) {
    auto const session = openSession();
    std::map<std::uint64_t, std::uint64_t> instance;  // definition number to its alert
    for (auto const& [tag, value, number] : {std::tuple{"2_15_0", 700.0, 2002}, std::tuple{"2_16_0", 1500.0, 2003},
                                             std::tuple{"2_17_1", 95.0, 2004}, std::tuple{"2_17_0", 95.0, 2001}}) {
        write(session, tag, value);
        auto const count = "SELECT COUNT(*) FROM notifications WHERE definitionNumber = " + std::to_string(number);
        ASSERT_TRUE(eventuallySql(count, "1\n")) << number;
        instance[number] =
            std::stoull(sql("SELECT id FROM notifications WHERE definitionNumber = " + std::to_string(number)));
    }
    auto const key = [&](auto number, auto alert) { return json{{"Number", number}, {"Instance", alert}}; };
    auto const row = [&](std::uint64_t number) {
        return sql("SELECT acknowledgeTime IS NOT NULL, goneTime IS NOT NULL, comment FROM notifications WHERE id = " +
                   std::to_string(instance[number]));
    };
    auto const i1 = static_cast<double>(instance[2001]);
    auto const i2 = static_cast<double>(instance[2002]);
    auto const i3 = static_cast<double>(instance[2003]);
    auto const i4 = static_cast<double>(instance[2004]);
    struct Case {
        char const* route;
        json body;
        unsigned status;
        std::string answer;  // held by the answer's body ("" for none)
        std::uint64_t number;
        std::string row;  // acknowledged|gone|comment of that alert once answered
    };
    std::vector<Case> const cases{
        {"/AcknowledgeMessages", json{{"keys", {key(2002.0, i2)}}}, 200, "", 2002, "1|0|\n"},
        {"/AcknowledgeMessages", json{{"keys", {key(2002, instance[2002])}}}, 400,
         "Number 2002, Instance " + std::to_string(instance[2002]) + ": already acknowledged", 2002, "1|0|\n"},
        {"/CommentMessages", json{{"keys", {key(2004.0, i4)}}, {"comment", "valve checked"}}, 200, "", 2004,
         "1|0|valve checked\n"},
        // The comment of a "Comment" alert is what ends it, and the grid
        // shows one: a later one is refused and the first stays.
        {"/CommentMessages", json{{"keys", {key(2004, instance[2004])}}, {"comment", "pump replaced"}}, 400,
         "Number 2004, Instance " + std::to_string(instance[2004]) + ": already commented", 2004,
         "1|0|valve checked\n"},
        {"/ResetMessages", json{{"keys", {key(2001, instance[2003])}}}, 400,
         "its Number is not the definition of its Instance", 2003, "0|0|\n"},
        {"/ResetMessages", json{{"keys", {key(2003.0, i3)}}}, 200, "", 2003, "0|1|\n"},
        {"/ResetMessages", json{{"keys", {key(2003, instance[2003])}}}, 400, "already gone", 2003, "0|1|\n"},
        {"/AcknowledgeMessages", json{{"keys", {key(2001, 4000000000u)}}}, 400,
         "Number 2001, Instance 4000000000: no such alert", 2001, "0|0|\n"},
        // Not a whole number within 32 bits: refused before the notifier hears of it.
        {"/AcknowledgeMessages", json{{"keys", {key(2001.5, i1)}}}, 400, "Number is not an alert number", 2001, "0|0|\n"},
        {"/AcknowledgeMessages", json{{"keys", {key(1e300, i1)}}}, 400, "Number is not an alert number", 2001, "0|0|\n"},
        {"/AcknowledgeMessages", json{{"keys", {key(2001.0, -i1)}}}, 400, "Instance is not an alert number", 2001, "0|0|\n"},
        {"/AcknowledgeMessages", json{{"keys", {key(2001.0, i1 + 0.25)}}}, 400, "Instance is not an alert number", 2001, "0|0|\n"},
        {"/AcknowledgeMessages", json{{"keys", {key(4294967296.0, i1)}}}, 400, "Number is not an alert number", 2001, "0|0|\n"},
        // The good key of a partly refused request is acknowledged all the same.
        {"/AcknowledgeMessages", json{{"keys", {key(2001, instance[2001]), key(2001, 4000000000u)}}}, 400,
         "Refused to acknowledge 1 of 2 alert(s)", 2001, "1|1|\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.route << " " << c.body);
        auto const answer = post(session, c.route, c.body);
        // Read before anything else: what the database holds when the answer comes.
        auto const stored = row(c.number);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.answer.empty()) {
            EXPECT_EQ(answer.body, c.status == 200 ? R"({"d":null})" : "");
        } else {
            EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
        }
        EXPECT_EQ(stored, c.row);
    }
}

// The box in the session's language, and after closing it only what came later.
TEST_F(OperatorAlerts, TheMessageBoxFollowsTheLanguageAndCountsOnlyAlertsAfterItWasClosed) {
    auto const session = openSession();
    auto socket = websocket(session);
    write(session, "2_17_0", 95);
    ASSERT_FALSE(waitForBox(*socket, 2001).is_null());

    EXPECT_EQ(post(session, "/SetLanguage", json{{"id", 49}}).status, 400) << "a language is a text";
    EXPECT_EQ(post(session, "/SetLanguage", json{{"id", std::string(65, '4')}}).status, 400) << "of 64 bytes at most";
    EXPECT_EQ(post(session, "/SetLanguage", json{{"id", std::string(64, '0')}}).status, 200);
    ASSERT_EQ(post(session, "/SetLanguage", json{{"id", "49"}}).status, 200);
    EXPECT_FALSE(waitForMessage(*socket, [](json const& data) {
                     return data.value("type", "") == "pushMessageBox" &&
                            data["options"].value("text", "") == "Pegel hoch: 95 Prozent";
                 }).is_null());

    ASSERT_EQ(post(session, "/MessageBoxClosed", json::object()).status, 200);
    ASSERT_EQ(post(session, "/MessageBoxCreated", json::object()).status, 200);
    EXPECT_FALSE(waitForMessage(*socket,
                                [](json const& data) {
                                    return data.value("type", "") == "pushMessageBox" && data["options"].empty();
                                })
                     .is_null())
        << "nothing new since it was closed";
    write(session, "2_16_0", 1500);
    auto const later = waitForBox(*socket, 2003);
    ASSERT_FALSE(later.is_null());
    EXPECT_EQ(later["options"]["totalCount"], 1);
    EXPECT_EQ(later["options"]["text"], "Auftragsmenge hoch: 1500 St\u00fcck");
}

// The example screen's alert part in headless Chromium: raise two alerts,
// see them listed and counted in the box, acknowledge one by its row and
// the other by the box, and see the box hide empty: its count belongs to
// the alerts that wait for an acknowledgement, and the commented kind then
// waits in the list for its comment, not in the box.
TEST_F(OperatorAlerts, TheExampleScreenRaisesListsAndAcknowledgesAlertsAndTheBoxHidesEmpty) {
    auto const result = OstrelIot::Testing::runCommand(
        "node " + shellQuoted(OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-alerts.js") + " " +
        shellQuoted(OSTREL_TEST_ARTIFACTS) + " " + base() + "/ 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> steps;
    std::vector<json> boxes;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        auto const event = json::parse(line, nullptr, false);
        if (event.is_discarded()) continue;
        steps.push_back(event.value("event", ""));
        if (event["event"] == "listed") {
            EXPECT_EQ(event["text"], "Level high: 95 percent") << line;
        }
        if (event["event"] == "box" || event["event"] == "hidden") {
            boxes.push_back({event["hidden"], event["text"], event["count"], event["time"].get<std::string>().empty()});
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"online", "listed", "box", "box", "ended", "box", "hidden"}))
        << result.output;
    // Hidden, the box holds nothing of the alerts it showed before.
    EXPECT_EQ(boxes, (std::vector<json>{{false, "Level high: 95 percent", "1", false},
                                        {false, "Second level high: 95 percent", "2", false},
                                        {false, "Second level high: 95 percent", "1", false},
                                        {true, "", "", true}}))
        << result.output;
    EXPECT_EQ(sql("SELECT definitionNumber, acknowledgeTime IS NOT NULL, goneTime IS NOT NULL FROM notifications "
                  "ORDER BY definitionNumber"),
              "2001|1|1\n2004|1|0\n");
}

// A limit written as a text in Messages.json ("1e3" for 1000) is no tag
// the trigger could read: its definition is left out with a line that says
// why, instead of an alarm that silently never comes; the others work.
class OperatorAlertTextLimit : public OperatorAlerts {
protected:
    void SetUp() override {
        auto const file = installation.projects / "ExamplePlant" / "Messages.json";
        auto messages = json::parse(OstrelIot::Testing::readTextFile(file));
        for (auto const& message : json(messages.at("messages"))) {
            if (message.at("number") != 2003) continue;
            auto copy = message;
            copy["number"] = 2005;
            copy["runtimeId"] = "5b1f0c52-7c1e-4d0a-9a55-2f6e1c0d2005";
            copy["triggerParam2"] = "1e3";
            messages["messages"].push_back(copy);
        }
        OstrelIot::Testing::writeTextFile(file, messages.dump(4));
        start();
    }
};

TEST_F(OperatorAlertTextLimit, ADefinitionWithALimitAsTextIsLeftOutWithItsReason) {
    EXPECT_TRUE(program->waitForLog("in Messages.json is left out: \"triggerParam2\" \"1e3\" names no tag element"))
        << program->logTail();
    write(openSession(), "2_16_0", 1500);
    ASSERT_TRUE(eventuallySql("SELECT COUNT(*) FROM notifications WHERE definitionNumber = 2003", "1\n"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM notifications WHERE definitionNumber = 2005"), "0\n");
}

// A display tag shows whether its definition has a current alert, also
// after a restart and a project switch, which start the internal tags from
// their defaults while the alert still waits for its acknowledgement. Here
// 2001 ("Acknowledgement") shows on HighLevelActive (1_11_0).
class OperatorAlertDisplay : public OperatorAlerts {
protected:
    void SetUp() override {
        auto const file = installation.projects / "ExamplePlant" / "Messages.json";
        auto messages = json::parse(OstrelIot::Testing::readTextFile(file));
        for (auto& message : messages.at("messages")) {
            if (message.at("number") == 2001) message["messageDisplayTag"] = "1_11_0";
        }
        OstrelIot::Testing::writeTextFile(file, messages.dump(4));
        start();
    }
    // Whether a session registered now is shown the display on, and
    // "__Alert_Count" (2_3_0) counting the one alert.
    bool displayShown() {
        auto const session = openSession();
        auto socket = websocket(session);
        EXPECT_EQ(post(session, "/RegisterTags", json{{"tagIds", {"1_11_0", "2_3_0"}}}).status, 200);
        bool shown = false;
        bool counted = false;
        for (auto const until = std::chrono::steady_clock::now() + 30s;
             !(shown && counted) && std::chrono::steady_clock::now() < until;) {
            auto const event = socket->next(1s);
            if (event.is_null() || event["event"] != "message") continue;
            auto const data = event["data"].get<std::string>();
            shown = shown || data.find(R"("UniqueId":"1_11_0","Value":true)") != std::string::npos;
            counted = counted || data.find(R"("UniqueId":"2_3_0","Value":1.0)") != std::string::npos;
        }
        EXPECT_TRUE(counted) << "__Alert_Count";
        return shown;
    }
};

TEST_F(OperatorAlertDisplay, TheDisplayFollowsAWaitingAlertAfterARestartAndAProjectSwitch) {
    write(openSession(), "2_17_0", 95);
    ASSERT_TRUE(eventuallySql("SELECT COUNT(*) FROM notifications WHERE definitionNumber = 2001", "1\n"));
    EXPECT_TRUE(displayShown()) << "raised";

    stop();
    start();
    EXPECT_TRUE(displayShown()) << "after a restart";

    // A switch to the same project restarts every service.
    auto const system = program->reportedPort("system: Started http server on port ");
    ASSERT_TRUE(system) << program->logTail();
    auto const systemUrl = "http://127.0.0.1:" + std::to_string(*system);
    auto const tokens = request("POST", systemUrl + "/api/auth", R"({"password":"admin"})").json();
    ASSERT_TRUE(tokens.contains("accessToken")) << tokens;
    std::vector<std::string> const authorization{
        "-H", "authorization: Bearer " + tokens.at("accessToken").get<std::string>()};
    ASSERT_EQ(request("POST", systemUrl + "/api/switchProject", R"({"name":"ExamplePlant"})", authorization).status,
              200);
    auto const started = [&] {
        auto const text = program->log();
        std::size_t count = 0;
        for (auto at = text.find("system: Started service tessal-webserver"); at != std::string::npos;
             at = text.find("system: Started service tessal-webserver", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return started() == 2; }, 60s)) << program->logTail();
    auto const switched = program->operatorPort();
    ASSERT_TRUE(switched);
    port = *switched;
    EXPECT_TRUE(displayShown()) << "after a project switch";

    // Acknowledged, it ends, and the display goes off.
    auto const instance = std::stoull(sql("SELECT id FROM notifications WHERE definitionNumber = 2001"));
    auto const session = openSession();
    auto socket = websocket(session);
    ASSERT_EQ(post(session, "/RegisterTags", json{{"tagIds", {"1_11_0"}}}).status, 200);
    EXPECT_EQ(post(session, "/AcknowledgeMessages", json{{"keys", {{{"Number", 2001}, {"Instance", instance}}}}}).status,
              200);
    EXPECT_TRUE(waitForText(*socket, R"("UniqueId":"1_11_0","Value":false)"));
}

}  // namespace
