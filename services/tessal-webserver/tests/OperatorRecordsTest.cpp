// The record routes through the ostrel-iot program on a copy of the example
// project: records saved from the tags, loaded back into them, edited in a
// record grid and deleted, each change arriving as "dataChanged" on a
// session with the grid open; the database file checked with sqlite3.
#include "OperatorTestSupport.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace OstrelIot::TessalWebserver::Testing;
using nlohmann::json;
using OstrelIot::Testing::Program::RunningProgramTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto MIXES = "5c3e0f7a-6d2b-4a18-9f41-2e7d8b9c0a13";
constexpr auto RECIPES = "2a8c4306-fdb2-4942-b173-ac96acf0ce4f";
constexpr auto SNAPSHOTS = "fd7b2158-1993-4a8a-bbd8-08d513ee49d8";
constexpr auto SPEED = "2_14_0";
constexpr auto TIME = "2_15_0";
// Session-local: each operator session has its own note.
constexpr auto NOTE = "3_11_0";

class OperatorRecords : public RunningProgramTest {
protected:
    OstrelIot::Testing::ExampleModbusDevice device;
    fs::path const database = installation.databases / "ExamplePlant" / "data-management.db";

    void SetUp() override {
        OstrelIot::Testing::pointExampleModbusConnectionsAt(installation.projects / "ExamplePlant", device.port());
    }

    HttpReply post(std::string const& route, json const& body, std::uint64_t session) {
        return request("POST", operatorUrl(route), body.dump(),
                       {"-H", "sessionid: " + std::to_string(session), "-H", "Content-Type: application/json"});
    }
    json openSession() {
        auto const reply = post("/OpenSession", {{"oldSessionId", ""}}, 0);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.json()["d"].get<std::string>());
    }
    std::string sqlite(std::string const& sql) {
        auto result = OstrelIot::Testing::runCommand("sqlite3 " + shellQuoted(database.string()) + " " +
                                                     shellQuoted(sql) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << "sqlite3 (is it installed?): " << result.output;
        while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
        return result.output;
    }
    // The SHA-256 of a stored row as a reader of the file computes it: the
    // texts of its non-NULL columns but Checksum, in the byte order of their
    // names, read with the sqlite3 tool and hashed by sha256sum.
    std::string rowChecksum(std::string const& table, std::string const& name) {
        std::string texts;
        for (auto const& column : splitLines(sqlite("select name from pragma_table_info('" + table +
                                                    "') where name <> 'Checksum' order by name"))) {
            if (!texts.empty()) texts += " || ";
            texts += "coalesce(cast(\"" + column + "\" as text), '')";
        }
        auto const input = sqlite("select " + texts + " from " + table + " where Name = '" + name + "'");
        auto const digest = OstrelIot::Testing::runCommand("printf '%s' " + shellQuoted(input) + " | sha256sum");
        EXPECT_EQ(digest.exitCode, 0) << "sha256sum is missing";
        return digest.output.substr(0, 64);
    }
    static std::vector<std::string> splitLines(std::string const& text) {
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }
    // Saves the record "Bread" of the table until the query reads the
    // expected text: a tag write reaches the value store on a thread of its
    // own, after the write's answer.
    void saveUntil(char const* table, std::string const& query, std::string const& expected, std::uint64_t session) {
        OstrelIot::Testing::eventually(
            [&] {
                EXPECT_EQ(post("/ReceiveRecord", {{"name", "Bread"}, {"type", table}}, session).status, 200);
                return sqlite(query) == expected;
            },
            30s);
        EXPECT_EQ(sqlite(query), expected);
    }
    json grid(std::uint64_t session, json const& columns = {"Name", "MixSpeed"}) {
        json const body{{"language", "0"},
                        {"view", "MixView"},
                        {"query",
                         {{"RequestControlId", "mixes"},
                          {"Columns", columns},
                          {"Filter", nullptr},
                          {"Sort", nullptr},
                          {"Offset", 0},
                          {"Count", 50}}}};
        // The record tables are handed over right after the services start;
        // the grid knows the view once they have arrived.
        HttpReply reply;
        OstrelIot::Testing::eventually(
            [&] {
                reply = post("/GetGridData", body, session);
                return reply.status == 200;
            },
            30s);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["d"]["Data"];
    }
};

// The next websocket message of that type that satisfies the condition.
json waitFor(OperatorWebsocket& socket, std::string const& type, std::function<bool(json const&)> const& wanted) {
    for (int messages = 0; messages < 500; ++messages) {
        auto const event = socket.next();
        if (event.is_null() || event["event"] != "message") {
            if (event.is_null() || event["event"] != "open") return nullptr;
            continue;
        }
        auto const message = json::parse(event["data"].get<std::string>());
        if (message["type"] == type && wanted(message["options"])) return message["options"];
    }
    return nullptr;
}

std::function<bool(json const&)> pushed(std::string const& id, json const& value) {
    return [id, value](json const& options) {
        for (auto const& tag : options["tagValues"]) {
            if (tag["UniqueId"] == id && tag["Value"] == value) return true;
        }
        return false;
    };
}

TEST_F(OperatorRecords, SavedLoadedEditedDeletedAndKeptOverARestart) {
    startProgram();
    auto const info = openSession();
    auto const session = info["sessionId"].get<std::uint64_t>();
    // Keep-alives as a screen sends them: on a busy machine the steps below
    // can outlast the session's time-out.
    OperatorWebsocket socket("ws://127.0.0.1:" + std::to_string(info["serverWebSocketPort"].get<int>()) +
                                 "/?sessionId=" + std::to_string(session),
                             {"--keep-alive-ms=1000", "--timeout-ms=120000"});
    ASSERT_EQ(post("/RegisterTags", {{"tagIds", {SPEED}}}, session).status, 200);
    EXPECT_EQ(grid(session), json::array());

    ASSERT_EQ(post("/WriteTag", {{"tagId", SPEED}, {"value", 42}}, session).status, 200);
    ASSERT_FALSE(waitFor(socket, "tagUpdate", pushed(SPEED, 42)).is_null());
    // "/ReceiveRecord" takes the tags' current values into the record.
    auto const saved = post("/ReceiveRecord", {{"name", "Bread"}, {"type", MIXES}}, session);
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"d":null})");
    auto const created = waitFor(socket, "dataChanged", [](json const& o) { return o["Type"] == 0; });
    ASSERT_FALSE(created.is_null());
    EXPECT_EQ(created["Data"], json::parse(R"(["Bread",42.0])"));
    EXPECT_EQ(sqlite("select Name, MixSpeed from DmMixes"), "Bread|42.0");

    // "/SendRecord" writes the record's values back into the tags and
    // leaves the record as it is.
    ASSERT_EQ(post("/WriteTag", {{"tagId", SPEED}, {"value", 7}}, session).status, 200);
    ASSERT_FALSE(waitFor(socket, "tagUpdate", pushed(SPEED, 7)).is_null());
    EXPECT_EQ(post("/SendRecord", {{"name", "Bread"}, {"type", MIXES}}, session).status, 200);
    ASSERT_FALSE(waitFor(socket, "tagUpdate", pushed(SPEED, 42)).is_null());
    EXPECT_EQ(sqlite("select Name, MixSpeed from DmMixes"), "Bread|42.0");

    // A cell edited in the grid; a column the table does not have, a row
    // without name and a malformed body are refused and change nothing.
    json const edit{{"viewId", "MixView"},
                    {"rows", {{{{"Key", "Name"}, {"Value", "Bread"}}, {{"Key", "MixSpeed"}, {"Value", 55}}}}}};
    EXPECT_EQ(post("/UpdateRecords", edit, session).status, 200);
    auto const edited = waitFor(socket, "dataChanged", [](json const& o) { return o["Type"] == 1; });
    ASSERT_FALSE(edited.is_null());
    EXPECT_EQ(edited["Data"], json::parse(R"(["Bread",55.0])"));
    for (auto const& refused :
         {json{{"viewId", "MixView"},
               {"rows", {{{{"Key", "Name"}, {"Value", "Bread"}}, {{"Key", "Speed"}, {"Value", 1}}}}}},
          json{{"viewId", "MixView"}, {"rows", {{{{"Key", "MixSpeed"}, {"Value", 1}}}}}},
          json{{"viewId", "NoView"}, {"rows", {{{{"Key", "Name"}, {"Value", "Bread"}}}}}},
          json{{"viewId", "MixView"}}}) {
        EXPECT_EQ(post("/UpdateRecords", refused, session).status, 400) << refused;
    }
    for (auto const& route : {"/ReceiveRecord", "/SendRecord", "/DeleteRecord"}) {
        EXPECT_EQ(post(route, {{"name", 3}, {"type", MIXES}}, session).status, 400) << route;
        EXPECT_EQ(post(route, {{"name", "Bread"}}, session).status, 400) << route;
    }
    EXPECT_EQ(
        request("POST", operatorUrl("/ReceiveRecord"), "{not json", {"-H", "sessionid: " + std::to_string(session)})
            .status,
        400);

    // A second record, deleted again.
    EXPECT_EQ(post("/ReceiveRecord", {{"name", "Cake"}, {"type", MIXES}}, session).status, 200);
    ASSERT_FALSE(waitFor(socket, "dataChanged", [](json const& o) { return o["Type"] == 0; }).is_null());
    EXPECT_EQ(post("/DeleteRecord", {{"name", "Cake"}, {"type", MIXES}}, session).status, 200);
    auto const deleted = waitFor(socket, "dataChanged", [](json const& o) { return o["Type"] == 2; });
    ASSERT_FALSE(deleted.is_null());
    EXPECT_EQ(deleted["TotalCount"], 1);
    EXPECT_EQ(sqlite("select Name, MixSpeed from DmMixes"), "Bread|55.0");

    // A restart keeps everything.
    stopProgram();
    startProgram();
    auto const again = openSession()["sessionId"].get<std::uint64_t>();
    EXPECT_EQ(grid(again), json::parse(R"([["Bread",55.0]])"));
    EXPECT_EQ(sqlite("select count(*) from DataManagementConfig"), "5");
}

// The record routes across a change of the project's record tables: the
// columns of two tags swap their names between two starts, and each tag
// still loads the value saved from it. A NoHeader table takes a record at
// every save, and a table with a checksum holds its row's checksum as the
// row is stored.
TEST_F(OperatorRecords, EachTagKeepsItsValueWhenItsColumnsSwapNames) {
    auto const session = [&] {
        auto const info = openSession();
        return std::make_pair(info["sessionId"].get<std::uint64_t>(), info["serverWebSocketPort"].get<int>());
    };
    auto const socketOf = [](std::pair<std::uint64_t, int> const& s) {
        return std::make_unique<OperatorWebsocket>(
            "ws://127.0.0.1:" + std::to_string(s.second) + "/?sessionId=" + std::to_string(s.first),
            std::vector<std::string>{"--keep-alive-ms=1000", "--timeout-ms=120000"});
    };
    // Both values pushed, in one message or in two.
    auto const pushedBoth = [](OperatorWebsocket& socket, double speed, double time) {
        bool speedSeen = false;
        bool timeSeen = false;
        waitFor(socket, "tagUpdate", [&](json const& options) {
            speedSeen = speedSeen || pushed(SPEED, speed)(options);
            timeSeen = timeSeen || pushed(TIME, time)(options);
            return speedSeen && timeSeen;
        });
        return speedSeen && timeSeen;
    };
    auto const setBoth = [&](OperatorWebsocket& socket, std::uint64_t id, double speed, double time) {
        ASSERT_EQ(post("/WriteTag", {{"tagId", SPEED}, {"value", speed}}, id).status, 200);
        ASSERT_EQ(post("/WriteTag", {{"tagId", TIME}, {"value", time}}, id).status, 200);
        ASSERT_TRUE(pushedBoth(socket, speed, time));
    };

    startProgram();
    auto first = session();
    auto socket = socketOf(first);
    ASSERT_EQ(post("/RegisterTags", {{"tagIds", {SPEED, TIME}}}, first.first).status, 200);
    grid(first.first);
    setBoth(*socket, first.first, 11, 22);
    EXPECT_EQ(post("/ReceiveRecord", {{"name", "before"}, {"type", MIXES}}, first.first).status, 200);
    EXPECT_EQ(sqlite("select MixSpeed, MixTime from DmMixes where Name = 'before'"), "11.0|22.0");

    EXPECT_EQ(post("/ReceiveRecord", {{"name", "checked"}, {"type", RECIPES}}, first.first).status, 200);
    EXPECT_EQ(sqlite("select Checksum from DmRecipes where Name = 'checked'"), rowChecksum("DmRecipes", "checked"));
    for (int save = 0; save < 2; ++save) {
        EXPECT_EQ(post("/ReceiveRecord", {{"name", "snap"}, {"type", SNAPSHOTS}}, first.first).status, 200);
    }
    EXPECT_EQ(sqlite("select count(*) from Snapshots"), "2");
    socket.reset();
    stopProgram();

    auto const config = installation.projects / "ExamplePlant" / "DataManagementConfig.json";
    auto project = json::parse(std::ifstream(config));
    for (auto& table : project["dataManagements"]) {
        if (table["id"] != MIXES) continue;
        for (auto& tag : table["tags"]) {
            if (tag["tagId"] == SPEED)
                tag["dbColumName"] = "MixTime";
            else if (tag["tagId"] == TIME)
                tag["dbColumName"] = "MixSpeed";
        }
    }
    std::ofstream(config) << project.dump(4);

    startProgram();
    auto second = session();
    socket = socketOf(second);
    ASSERT_EQ(post("/RegisterTags", {{"tagIds", {SPEED, TIME}}}, second.first).status, 200);
    grid(second.first);
    EXPECT_EQ(sqlite("select MixTime, MixSpeed from DmMixes where Name = 'before'"), "11.0|22.0");
    setBoth(*socket, second.first, 0, 0);
    EXPECT_EQ(post("/SendRecord", {{"name", "before"}, {"type", MIXES}}, second.first).status, 200);
    EXPECT_TRUE(pushedBoth(*socket, 11, 22));
}

// A session-local tag in a record table: each session saves its own value
// and a load writes into the session that asked, not into the others.
TEST_F(OperatorRecords, ASessionLocalTagIsSavedFromAndLoadedIntoTheAskingSession) {
    startProgram();
    struct Operator {
        std::uint64_t id = 0;
        std::unique_ptr<OperatorWebsocket> socket;
    };
    auto const login = [&] {
        auto const info = openSession();
        Operator op;
        op.id = info["sessionId"].get<std::uint64_t>();
        op.socket = std::make_unique<OperatorWebsocket>(
            "ws://127.0.0.1:" + std::to_string(info["serverWebSocketPort"].get<int>()) +
                "/?sessionId=" + std::to_string(op.id),
            std::vector<std::string>{"--keep-alive-ms=1000", "--timeout-ms=120000"});
        EXPECT_EQ(post("/RegisterTags", {{"tagIds", {NOTE}}}, op.id).status, 200);
        return op;
    };
    auto a = login();
    auto b = login();
    grid(a.id);
    for (auto const& [op, note] : {std::pair{&a, "noteA"}, std::pair{&b, "noteB"}}) {
        ASSERT_EQ(post("/WriteTag", {{"tagId", NOTE}, {"value", note}}, op->id).status, 200);
        ASSERT_FALSE(waitFor(*op->socket, "tagUpdate", pushed(NOTE, note)).is_null()) << note;
    }

    EXPECT_EQ(post("/ReceiveRecord", {{"name", "sB"}, {"type", MIXES}}, b.id).status, 200);
    EXPECT_EQ(post("/ReceiveRecord", {{"name", "sA"}, {"type", MIXES}}, a.id).status, 200);
    EXPECT_EQ(sqlite("select Name, Note from DmMixes order by Name"), "sA|noteA\nsB|noteB");

    EXPECT_EQ(post("/SendRecord", {{"name", "sB"}, {"type", MIXES}}, a.id).status, 200);
    ASSERT_FALSE(waitFor(*a.socket, "tagUpdate", pushed(NOTE, "noteB")).is_null());
    // The other session's note is still its own.
    EXPECT_EQ(post("/ReceiveRecord", {{"name", "sA2"}, {"type", MIXES}}, b.id).status, 200);
    EXPECT_EQ(sqlite("select Note from DmMixes where Name = 'sA2'"), "noteB");
    EXPECT_EQ(post("/SendRecord", {{"name", "sA"}, {"type", MIXES}}, b.id).status, 200);
    ASSERT_FALSE(waitFor(*b.socket, "tagUpdate", pushed(NOTE, "noteA")).is_null());
    EXPECT_EQ(post("/ReceiveRecord", {{"name", "sB2"}, {"type", MIXES}}, a.id).status, 200);
    EXPECT_EQ(sqlite("select Note from DmMixes where Name = 'sB2'"), "noteB");
}

// Edited rows are stored all together or not at all: one row the table
// refuses leaves the other rows as they were, and the request is refused.
TEST_F(OperatorRecords, EditedRowsAreStoredTogetherOrNotAtAll) {
    startProgram();
    auto const session = openSession()["sessionId"].get<std::uint64_t>();
    grid(session);
    ASSERT_EQ(post("/WriteTag", {{"tagId", SPEED}, {"value", 5}}, session).status, 200);
    for (auto const* name : {"Bread", "Cake"}) {
        ASSERT_EQ(post("/ReceiveRecord", {{"name", name}, {"type", MIXES}}, session).status, 200);
    }
    auto const row = [](char const* name, char const* column, json const& value) {
        return json::array({{{"Key", "Name"}, {"Value", name}}, {{"Key", column}, {"Value", value}}});
    };
    // One row refused (a value its column cannot hold, a record never
    // saved) refuses the valid rows beside it.
    for (auto const& refused :
         {row("Cake", "RecipeStatus", "x"), row("Cake", "MixSpeed", "abc"), row("Cake", "MixSpeed", "NaN"),
          row("Cake", "MixSpeed", "12abc"), row("Cake", "MixSpeed", "0x10"), row("Cake", "MixSpeed", "1e400"),
          row("Cake", "RecipeId", "garbage"), row("Cake", "ReleasedOn", "garbage"),
          row("Cake", "ReleasedOn", "2024-13-01T00:00:00.000"), row("NoSuch", "MixSpeed", 1)}) {
        json const mixed{{"viewId", "MixView"}, {"rows", {row("Bread", "MixSpeed", 55), refused}}};
        EXPECT_EQ(post("/UpdateRecords", mixed, session).status, 400) << refused;
        EXPECT_EQ(sqlite("select Name, MixSpeed from DmMixes order by Name"), "Bread|5.0\nCake|5.0") << refused;
    }
    // A number beyond the double's range, as a client can write it.
    auto const infinite = request(
        "POST", operatorUrl("/UpdateRecords"),
        R"({"viewId": "MixView", "rows": [[{"Key": "Name", "Value": "Cake"}, {"Key": "MixSpeed", "Value": 1e400}]]})",
        {"-H", "sessionid: " + std::to_string(session), "-H", "Content-Type: application/json"});
    EXPECT_EQ(infinite.status, 400);
    EXPECT_EQ(sqlite("select Name, MixSpeed from DmMixes order by Name"), "Bread|5.0\nCake|5.0");

    json const both{{"viewId", "MixView"}, {"rows", {row("Bread", "MixSpeed", 55), row("Cake", "MixSpeed", 66)}}};
    EXPECT_EQ(post("/UpdateRecords", both, session).status, 200);
    EXPECT_EQ(sqlite("select Name, MixSpeed from DmMixes order by Name"), "Bread|55.0\nCake|66.0");
}

// A load, a deletion or an edit that did not happen is not answered as done:
// a record never saved, a table not known, a NoHeader table (its records
// have no names), a record with a value its tag refuses, and a database
// that another writer holds locked.
TEST_F(OperatorRecords, ARequestThatDidNothingIsAnsweredSo) {
    startProgram();
    auto const session = openSession()["sessionId"].get<std::uint64_t>();
    grid(session);
    ASSERT_EQ(post("/WriteTag", {{"tagId", SPEED}, {"value", 5}}, session).status, 200);
    saveUntil(MIXES, "select MixSpeed from DmMixes where Name = 'Bread'", "5.0", session);
    ASSERT_EQ(post("/ReceiveRecord", {{"name", "Cake"}, {"type", MIXES}}, session).status, 200);
    ASSERT_EQ(post("/ReceiveRecord", {{"name", "snap"}, {"type", SNAPSHOTS}}, session).status, 200);
    sqlite("update DmMixes set MixSpeed = 'fast' where Name = 'Cake'");
    // A note of 100 characters for a tag that holds 80.
    ASSERT_EQ(post("/ReceiveRecord", {{"name", "Long"}, {"type", MIXES}}, session).status, 200);
    sqlite("update DmMixes set Note = replace(hex(zeroblob(50)), '0', 'N') where Name = 'Long'");
    // Each refusal says why, as text, with the table and the record by the
    // names the screen shows and a tag by its name, never by its id.
    struct Case {
        char const* route;
        char const* name;
        char const* table;
        char const* reason;
    };
    for (auto const& [route, name, table, reason] : {
             Case{"/SendRecord", "NeverSaved", MIXES, R"(there is no record "NeverSaved" in "Mixes")"},
             Case{"/SendRecord", "Bread", "no-such-table", R"(there is no record table "no-such-table")"},
             // A table without a header keeps no names to load by.
             Case{"/SendRecord", "snap", SNAPSHOTS, R"(there is no record "snap" in "Snapshots")"},
             Case{"/SendRecord", "Cake", MIXES,
                  R"(record "Cake" not loaded: tag "RecipeSpeed" takes Numeric values, not "fast")"},
             Case{"/SendRecord", "Long", MIXES, R"(record "Long" not loaded: tag "OperatorNote": a text of 100 characters)"},
             Case{"/DeleteRecord", "NeverSaved", MIXES, R"(there is no record "NeverSaved" in "Mixes")"},
             Case{"/DeleteRecord", "Bread", "no-such-table", R"(there is no record table "no-such-table")"},
         }) {
        auto const reply = post(route, {{"name", name}, {"type", table}}, session);
        EXPECT_EQ(reply.status, 400) << route << " " << name;
        EXPECT_EQ(reply.body.substr(0, std::string_view(reason).size()), reason) << route << " " << name;
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << route << " " << name;
    }
    // A body the route cannot read says what it missed.
    auto const unread = post("/SendRecord", {{"name", "Bread"}}, session);
    EXPECT_EQ(unread.status, 400);
    EXPECT_EQ(unread.body, "request not understood: key 'type' not found");
    auto const loaded = post("/SendRecord", {{"name", "Bread"}, {"type", MIXES}}, session);
    EXPECT_EQ(loaded.status, 200);
    EXPECT_EQ(loaded.body, R"({"d":null})");
    EXPECT_EQ(loaded.header("Content-Type"), "application/json; charset=utf-8");

    // Another writer holds the database: the deletion fails and says so.
    auto const held = fs::path(::testing::TempDir()) / ("records-lock-" + std::to_string(::getpid()));
    auto* writer =
        ::popen(("sqlite3 " + shellQuoted(database.string()) + " > " + shellQuoted(held.string())).c_str(), "w");
    ASSERT_NE(writer, nullptr);
    std::fputs("BEGIN IMMEDIATE;\nSELECT 'held';\n", writer);
    std::fflush(writer);
    OstrelIot::Testing::eventually(
        [&] {
            std::ifstream in(held);
            std::string line;
            return std::getline(in, line) && line == "held";
        },
        30s);
    auto const failed = post("/DeleteRecord", {{"name", "Bread"}, {"type", MIXES}}, session);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body.rfind("the request failed: ", 0), 0u) << failed.body;
    std::fputs("ROLLBACK;\n", writer);
    EXPECT_EQ(::pclose(writer), 0);
    fs::remove(held);
    EXPECT_EQ(sqlite("select Name from DmMixes order by Name"), "Bread\nCake\nLong");
    EXPECT_EQ(post("/DeleteRecord", {{"name", "Bread"}, {"type", MIXES}}, session).status, 200);
    EXPECT_EQ(sqlite("select Name from DmMixes order by Name"), "Cake\nLong");
}

// Edited cells arrive as sent: 64-bit integers exactly, a number in a text
// column as its digits, dates before 1970 and after 9999; the grid shows
// them so. A cell holding an array or an object is refused and nothing of
// its request is stored.
TEST_F(OperatorRecords, EditedCellsAreStoredAndShownAsSent) {
    startProgram();
    auto const session = openSession()["sessionId"].get<std::uint64_t>();
    grid(session);
    ASSERT_EQ(post("/ReceiveRecord", {{"name", "Bread"}, {"type", MIXES}}, session).status, 200);
    auto const cells = [](json const& values) {
        json row = json::array({{{"Key", "Name"}, {"Value", "Bread"}}});
        for (auto const& [key, value] : values.items()) row.push_back({{"Key", key}, {"Value", value}});
        return json{{"viewId", "MixView"}, {"rows", {row}}};
    };
    json const sent = json::parse(R"({
        "RecipeId": 9007199254740993,
        "ParentId": -9223372036854775808,
        "Version": 0.12345678901234568,
        "Note": 12345678901234567890,
        "ReleasedOn": -86400000,
        "UsedOn": 253402300800000
    })");
    auto const reply = post("/UpdateRecords", cells(sent), session);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(sqlite("select quote(RecipeId), quote(ParentId), quote(Version), quote(Note), ReleasedOn, UsedOn "
                     "from DmMixes"),
              "9007199254740993|-9223372036854775808|'0.12345678901234568'|'12345678901234567890'|"
              "1969-12-31T00:00:00.000|10000-01-01T00:00:00.000");
    auto const shown = grid(session, {"RecipeId", "ParentId", "Version", "Note", "ReleasedOn", "UsedOn"});
    EXPECT_EQ(shown, json::parse(R"([["9007199254740993", "-9223372036854775808", "0.12345678901234568",
                                     "12345678901234567890", "/Date(-86400000)/", "/Date(253402300800000)/"]])"));

    auto const before = sqlite("select * from DmMixes");
    for (auto const& structured : {json::parse("[1, 2]"), json::parse(R"({"a": 1})"), json::parse("[]")}) {
        auto const refused = post("/UpdateRecords", cells({{"MixSpeed", 5}, {"Note", structured}}), session);
        EXPECT_EQ(refused.status, 400) << structured;
        EXPECT_EQ(refused.body, "records not changed: a record cell holds a text, a number or a Boolean")
            << structured;
    }
    EXPECT_EQ(sqlite("select * from DmMixes"), before);
}

// Saving a record again with the same values, or an edit that changes
// nothing, leaves its row as it was: the time and user stamps, the
// checksum. A recipe keeps the time and user of its first save.
TEST_F(OperatorRecords, ASaveOrEditThatChangesNothingChangesNothing) {
    constexpr auto SETTINGS = "af94dcd4-9b54-49b0-bcd8-784b463ad72a";
    startProgram();
    auto const session = openSession()["sessionId"].get<std::uint64_t>();
    grid(session);
    for (auto const* table : {MIXES, RECIPES, SETTINGS}) {
        ASSERT_EQ(post("/ReceiveRecord", {{"name", "Bread"}, {"type", table}}, session).status, 200) << table;
    }
    auto const rows = [&] {
        return sqlite("select * from DmMixes") + "\n" + sqlite("select * from DmRecipes") + "\n" +
               sqlite("select * from DmSettings");
    };
    auto const before = rows();
    for (auto const* table : {MIXES, RECIPES, SETTINGS}) {
        ASSERT_EQ(post("/ReceiveRecord", {{"name", "Bread"}, {"type", table}}, session).status, 200) << table;
    }
    auto const speed = std::stod(sqlite("select MixSpeed from DmMixes"));
    json const same{{"viewId", "MixView"},
                    {"rows", {{{{"Key", "Name"}, {"Value", "Bread"}}, {{"Key", "MixSpeed"}, {"Value", speed}}}}}};
    ASSERT_EQ(post("/UpdateRecords", same, session).status, 200);
    EXPECT_EQ(rows(), before);

    // A change: the recipe's first stamps stay, the checksum follows it.
    auto const created = sqlite("select CreatedOn, CreatedBy from DmRecipes");
    ASSERT_EQ(post("/WriteTag", {{"tagId", SPEED}, {"value", 12}}, session).status, 200);
    saveUntil(RECIPES, "select Speed from DmRecipes", "12.0", session);
    EXPECT_EQ(sqlite("select CreatedOn, CreatedBy from DmRecipes"), created);
    EXPECT_EQ(sqlite("select Checksum from DmRecipes"), rowChecksum("DmRecipes", "Bread"));
}

// A record column given to another tag (the tag that had it leaves the
// table) keeps the values stored in it, and the new tag loads and saves
// through it.
TEST_F(OperatorRecords, AColumnMovedToAnotherTagKeepsItsValues) {
    constexpr auto QUANTITY = "2_16_0";
    startProgram();
    auto info = openSession();
    auto session = info["sessionId"].get<std::uint64_t>();
    grid(session);
    ASSERT_EQ(post("/WriteTag", {{"tagId", SPEED}, {"value", 31}}, session).status, 200);
    saveUntil(MIXES, "select MixSpeed from DmMixes", "31.0", session);
    stopProgram();

    auto const config = installation.projects / "ExamplePlant" / "DataManagementConfig.json";
    auto project = json::parse(std::ifstream(config));
    for (auto& table : project["dataManagements"]) {
        if (table["id"] != MIXES) continue;
        for (auto& tag : table["tags"]) {
            if (tag["tagId"] == SPEED) tag["tagId"] = QUANTITY;
        }
    }
    std::ofstream(config) << project.dump(4);

    startProgram();
    info = openSession();
    session = info["sessionId"].get<std::uint64_t>();
    OperatorWebsocket socket("ws://127.0.0.1:" + std::to_string(info["serverWebSocketPort"].get<int>()) +
                                 "/?sessionId=" + std::to_string(session),
                             {"--keep-alive-ms=1000", "--timeout-ms=120000"});
    ASSERT_EQ(post("/RegisterTags", {{"tagIds", {QUANTITY}}}, session).status, 200);
    EXPECT_EQ(grid(session), json::parse(R"([["Bread",31.0]])"));
    EXPECT_EQ(sqlite("select count(*) from pragma_table_info('DmMixes') where name = 'MixSpeed'"), "1");
    EXPECT_EQ(post("/SendRecord", {{"name", "Bread"}, {"type", MIXES}}, session).status, 200);
    ASSERT_FALSE(waitFor(socket, "tagUpdate", pushed(QUANTITY, 31)).is_null());
    ASSERT_EQ(post("/WriteTag", {{"tagId", QUANTITY}, {"value", 44}}, session).status, 200);
    ASSERT_FALSE(waitFor(socket, "tagUpdate", pushed(QUANTITY, 44)).is_null());
    EXPECT_EQ(post("/ReceiveRecord", {{"name", "Rye"}, {"type", MIXES}}, session).status, 200);
    EXPECT_EQ(sqlite("select Name, MixSpeed from DmMixes order by Name"), "Bread|31.0\nRye|44.0");
}

// A large edit of one client never holds another client's writes: data
// management stores an edit of thousands of rows in one transaction, and
// the server's loop, which answers every write, must not wait for it (nor
// read the rows itself). One client sends a few such edits at once while
// another session writes a tag back to back. A loop that waited for data
// management held a write for about as long as an edit took there; each
// write must be answered within half the time the quickest edit took (a
// loaded machine slows both), well above the few milliseconds it takes.
TEST_F(OperatorRecords, ALargeEditDoesNotHoldAnotherClientsWrites) {
    using OstrelIot::Testing::Program::httpRequest;
    using OstrelIot::Testing::Program::roundTrip;
    using Clock = std::chrono::steady_clock;
    constexpr int EDITS = 4;
    constexpr int ROWS = 8000;
    startProgram();
    auto const screen = [&] {
        auto const info = openSession();
        auto const id = info["sessionId"].get<std::uint64_t>();
        // Keep-alives: the edits below take seconds on a loaded machine.
        auto socket = std::make_unique<OperatorWebsocket>(
            "ws://127.0.0.1:" + std::to_string(info["serverWebSocketPort"].get<int>()) +
                "/?sessionId=" + std::to_string(id),
            std::vector<std::string>{"--keep-alive-ms=1000", "--timeout-ms=120000"});
        return std::make_pair(id, std::move(socket));
    };
    auto const [writer, writerSocket] = screen();
    auto const [editor, editorSocket] = screen();
    grid(editor);
    ASSERT_EQ(post("/ReceiveRecord", {{"name", "Bread"}, {"type", MIXES}}, editor).status, 200);

    // Each edit's rows set the record's speed again and again, its last row
    // to a speed of its own.
    auto const editBody = [](json const& lastValue) {
        json rows = json::array();
        for (int row = 1; row <= ROWS; ++row) {
            rows.push_back({{{"Key", "Name"}, {"Value", "Bread"}},
                            {{"Key", "MixSpeed"}, {"Value", row < ROWS ? json(row) : lastValue}}});
        }
        return json{{"viewId", "MixView"}, {"rows", rows}}.dump();
    };
    auto const send = [&](std::uint64_t session, std::string const& route, std::string const& body, char const* from) {
        return roundTrip(port, httpRequest("POST", route, body, "sessionid: " + std::to_string(session) + "\r\n"), 120s,
                         from);
    };

    // A large edit is checked as a small one is, and refused whole.
    auto const before = sqlite("select * from DmMixes");
    auto const refused = send(editor, "/UpdateRecords", editBody("fast"), "127.0.0.2");
    ASSERT_TRUE(refused) << "no answer";
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(sqlite("select * from DmMixes"), before);

    std::atomic<bool> editing{true};
    std::atomic<int> writes{0};
    Clock::duration longestWrite{};
    std::string writeFault;
    std::thread writing([&] {
        for (int value = 0; editing || writes == 0; ++value) {
            auto const begin = Clock::now();
            auto const answer =
                send(writer, "/WriteTag", json{{"tagId", SPEED}, {"value", value % 100}}.dump(), "127.0.0.1");
            auto const took = Clock::now() - begin;
            if (!answer || answer->status != 200) {
                writeFault = OstrelIot::Testing::Program::describe(answer);
                return;
            }
            longestWrite = std::max(longestWrite, took);
            ++writes;
        }
    });
    std::vector<Clock::duration> editTimes(EDITS);
    std::vector<std::string> editFaults(EDITS);
    std::vector<std::thread> editors;
    for (int edit = 0; edit < EDITS; ++edit) {
        editors.emplace_back([&, edit, body = editBody(1000 + edit)] {
            auto const begin = Clock::now();
            auto const answer = send(editor, "/UpdateRecords", body, "127.0.0.2");
            editTimes[edit] = Clock::now() - begin;
            if (!answer || answer->status != 200) editFaults[edit] = OstrelIot::Testing::Program::describe(answer);
        });
    }
    for (auto& thread : editors) thread.join();
    editing = false;
    writing.join();

    for (auto const& fault : editFaults) EXPECT_EQ(fault, "");
    EXPECT_EQ(writeFault, "");
    EXPECT_GT(writes.load(), 0);
    // Every edit was answered once stored: the record holds one edit's last row.
    auto const speed = std::stoi(sqlite("select cast(MixSpeed as integer) from DmMixes where Name = 'Bread'"));
    EXPECT_TRUE(speed >= 1000 && speed < 1000 + EDITS) << speed;
    auto const quickestEdit = *std::min_element(editTimes.begin(), editTimes.end());
    auto const ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    RecordProperty("longestWriteMs", std::to_string(ms(longestWrite)));
    RecordProperty("quickestEditMs", std::to_string(ms(quickestEdit)));
    RecordProperty("writes", std::to_string(writes.load()));
    EXPECT_LT(longestWrite * 2, quickestEdit)
        << "the longest write took " << ms(longestWrite) << " ms, the quickest edit " << ms(quickestEdit) << " ms ("
        << writes << " writes)";
}

}  // namespace
