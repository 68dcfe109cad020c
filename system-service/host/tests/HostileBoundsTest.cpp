// What one client can make the running program hold, in bytes: each attack
// below once made the process hold hundreds of MiB (or answer hundreds of
// MiB), through grids and exports of long comments, grid filters, copies of
// long local arrays, the script engine's scopes of sessions, registrations
// of long arrays and records with long texts. Each starts the program on
// a copy of the example project, runs against it over loopback, and expects
// the refusals the bounds give, the process alive, answering, and its
// resident memory within a fixed bound of where it started.
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace OstrelIot::Testing::Program;
using nlohmann::json;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

namespace {

// How far the resident memory may grow during one attack. Every attack
// below made an unbounded server hold several times as much.
constexpr long RESIDENT_BOUND_KIB = 100 * 1024;

// The example's alert 2001 ("Acknowledgement") is raised while
// LevelHistory[0] (2_17_0) is above 90; a comment also acknowledges it, so
// it ends once the value falls again.
constexpr char const* LEVEL_HISTORY = "2_17_0";
// The example's record table "Recipes" keeps RecipeName (3_9_0) as "Product".
constexpr char const* RECIPES = "2a8c4306-fdb2-4942-b173-ac96acf0ce4f";
constexpr char const* RECIPE_NAME = "3_9_0";
// A session-local numeric tag of the most elements a tag may have, added to
// the project for the attack on the sessions' copies.
constexpr char const* LOCAL_TRACE = "2_20";
constexpr std::uint32_t LOCAL_TRACE_ELEMENTS = 65'536;

// A global numeric array of the most elements a tag may have, added to the
// project for the attack on the registrations.
constexpr char const* TRACE = "2_21";
// A script module whose every call fills the calling session's scope of
// tag values in the script engine; "mark" shows that the calls ran.
constexpr char const* SCOPE_MODULE =
    "let tags = {};\n"
    "export function ___constructor(systemCalls, clearRequire) {}\n"
    "export function ___getUsedTags() { return { '2_20_7': null, '2_16_0': null }; }\n"
    "export function ___setUsedTags(current) { tags = current; }\n"
    "export function ___getUsedVars() { return {}; }\n"
    "export function ___resetScriptValues() {}\n"
    "export function ___program() {}\n"
    "export function touch(value) { tags['2_20_7'] = value; }\n"
    "export function mark(value) { tags['2_16_0'] = value; }\n";
// What one attack on the sessions' tag values may add to the resident memory.
constexpr long SESSION_BOUND_KIB = 64 * 1024;

// A global internal text array added to the project for the attacks on the
// tag values and on the project's defaults.
constexpr char const* TEXT_ARRAY = "3_12";
// A session-local text added to the project for the attack on the messages
// that wait for websockets.
constexpr char const* LOCAL_TEXT = "3_14_0";

class HostileBounds;

struct Attack {
    char const* name;
    std::function<void(HostileBounds&)> prepare;
    std::function<::testing::AssertionResult(HostileBounds&)> run;
    long residentBoundKiB = RESIDENT_BOUND_KIB;
};

class HostileBounds : public ::testing::TestWithParam<Attack> {
public:
    Installation installation;
    std::unique_ptr<RunningProgram> program;
    std::uint16_t operatorPort = 0;
    long residentAtStart = 0;
    long mostResident = 0;

    ::testing::AssertionResult start() {
        // Sessions without a websocket stay for the whole attack; bodies as
        // large as a screen could send, so that the bounds themselves are
        // what refuses.
        installation.writeOperatorConfiguration({{"maxBodySize", 1024 * 1024}});
        program = installation.start();
        if (!program->waitForLog("system: Started service tessal-webserver", 90s)) {
            return ::testing::AssertionFailure() << "the program did not start:\n" << program->logTail();
        }
        auto const port = program->operatorPort(90s);
        if (!port) return ::testing::AssertionFailure() << "no operator port:\n" << program->logTail();
        operatorPort = *port;
        OperatorSession probe(operatorPort);
        if (!probe) return ::testing::AssertionFailure() << "no operator session";
        residentAtStart = mostResident = program->residentKiB();
        return ::testing::AssertionSuccess();
    }

    // Stops the program and starts it again on the same installation;
    // memory is then measured against the first start. How long the stop
    // took, or nothing when it did not end.
    std::optional<std::chrono::milliseconds> restart(std::function<void()> const& whileStopped = {}) {
        auto const stopping = std::chrono::steady_clock::now();
        if (!program->stop(60s)) return std::nullopt;
        auto const took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping);
        std::cout << "the stop took " << took.count() << " ms\n";
        if (whileStopped) whileStopped();
        program = installation.start({}, "restarted");
        if (!program->waitForLog("system: Started service tessal-webserver", 90s)) return took;
        if (auto const port = program->operatorPort(90s)) operatorPort = *port;
        return took;
    }
    // Waits for a line of the log, noting the resident memory meanwhile.
    bool waitWatching(std::string const& line, std::chrono::milliseconds timeout) {
        return eventually(
            [&] {
                mostResident = std::max(mostResident, program->residentKiB());
                return program->log().find(line) != std::string::npos;
            },
            timeout);
    }

    std::optional<HttpAnswer> post(std::uint64_t session, std::string const& route, json const& body,
                                   std::chrono::milliseconds timeout = 120s) {
        auto answer = roundTrip(operatorPort,
                                httpRequest("POST", route + "?sessionId=" + std::to_string(session), body.dump(),
                                            "Content-Type: application/json\r\n"),
                                timeout);
        mostResident = std::max(mostResident, program->residentKiB());
        return answer;
    }
    std::uint64_t session() {
        OperatorSession opened(operatorPort);
        EXPECT_TRUE(opened) << "no operator session";
        return opened.id.value_or(0);
    }
    bool write(std::uint64_t session, std::string const& tagId, json const& value) {
        auto const answer = post(session, "/WriteTag", {{"tagId", tagId}, {"value", value}});
        return answer && answer->status == 200;
    }

    static json gridQuery(std::string const& id, std::vector<std::string> const& columns, json filters,
                          std::uint64_t count) {
        return {{"RequestControlId", id}, {"Columns", columns}, {"Filter", std::move(filters)},
                {"Sort", json::array()},  {"Offset", 0},        {"Count", count}};
    }
    std::optional<HttpAnswer> page(std::uint64_t session, std::string const& view, json query) {
        return post(session, "/GetGridData", {{"language", "0"}, {"view", view}, {"query", std::move(query)}});
    }

    // The program runs, answers a page, and its memory stayed within the
    // bound during and after the attack.
    ::testing::AssertionResult unharmed() {
        if (!program->alive()) {
            return ::testing::AssertionFailure()
                   << "the program is gone (" << program->exitDescription() << "); its output ends with:\n"
                   << program->logTail();
        }
        auto const answer = roundTrip(operatorPort, httpRequest("GET", "/"));
        if (!answer || answer->status != 200) {
            return ::testing::AssertionFailure() << "GET / answers " << describe(answer);
        }
        mostResident = std::max(mostResident, program->residentKiB());
        auto const bound = GetParam().residentBoundKiB;
        std::cout << "resident memory: from " << residentAtStart / 1024 << " MiB at the start to at most "
                  << mostResident / 1024 << " MiB\n";
        if (mostResident - residentAtStart > bound) {
            return ::testing::AssertionFailure()
                   << "the resident memory grew from " << residentAtStart / 1024 << " MiB to " << mostResident / 1024
                   << " MiB, more than +" << bound / 1024 << " MiB";
        }
        return ::testing::AssertionSuccess();
    }
};

::testing::AssertionResult expectStatus(char const* what, std::optional<HttpAnswer> const& answer, int status) {
    if (answer && answer->status == status) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": " << status << " expected, got " << describe(answer);
}

// Only alert 2001's rows: another alert may come and go meanwhile.
json only2001() { return json::array({{{"ColumnName", "Number"}, {"FilterType", "Equal"}, {"FilterValue", 2001}}}); }

// Writes LevelHistory[0] on one side of alert 2001's limit until the
// condition holds, each time another value than the time before: an equal
// value is no change, and a change that one of the services missed (a write
// just after the start, before it had its definitions) would then never
// come again. Written at most every 200 ms, so that the trend logger and the
// alert notifier are not flooded with changes while the condition is looked
// at as often as the program answers.
template <class Condition>
bool writeLevelUntil(HostileBounds& test, std::uint64_t session, bool high, Condition const& condition) {
    int written = 0;
    auto last = std::chrono::steady_clock::time_point{};
    return eventually(
        [&] {
            if (std::chrono::steady_clock::now() - last >= 200ms) {
                test.write(session, LEVEL_HISTORY, (high ? 95 : 0) + written++ % 2);
                last = std::chrono::steady_clock::now();
            }
            return condition();
        },
        90s);
}

// An answer in full (up to a few KiB), for a failure message.
std::string shown(std::optional<HttpAnswer> const& answer) {
    if (!answer) return "no answer";
    return "status " + std::to_string(answer->status) + ", body " + answer->body.substr(0, 4096);
}

// What the program holds when an alert does not come or go: both alert
// lists as the operator server has them, and LevelHistory[0] as a screen
// that registers it is sent it.
std::string alertsAndLevel(HostileBounds& test, std::uint64_t session) {
    std::vector<std::string> const alertColumns{"Number", "Instance", "RegTime", "AckTime", "EndTime"};
    std::string text =
        "\nthe alert list: " +
        shown(test.page(session, "AlertList", HostileBounds::gridQuery("seen-list", alertColumns, json::array(), 20))) +
        "\nthe alert protocol: " +
        shown(test.page(session, "AlertProtocol",
                        HostileBounds::gridQuery("seen-protocol", alertColumns, json::array(), 20)));
    OperatorSession viewer(test.operatorPort);
    OperatorScreen screen(viewer);
    auto const pushed = [](OperatorScreen::Elements const& elements) { return elements.contains(LEVEL_HISTORY); };
    bool shows = false;
    for (int attempt = 0; attempt < 5 && !shows; ++attempt) {
        viewer.post("/RegisterTags", {{"tagIds", {LEVEL_HISTORY}}});
        shows = screen.shows(pushed, 2s);
    }
    text += "\nLevelHistory[0]: " + (shows ? screen.describe() : std::string("not pushed"));
    return text;
}

// Raises and ends alert 2001 the given number of times, each with a comment
// of the most bytes a comment may have: the alert protocol then lists that
// many alerts, each as long as a comment can make it.
::testing::AssertionResult commentedAlerts(HostileBounds& test, std::uint64_t session, std::size_t count) {
    std::string const comment(4 * 1024, 'c');
    std::set<std::pair<std::uint64_t, std::uint64_t>> commented;
    auto refused = ::testing::AssertionSuccess();
    for (std::size_t made = 0; made < count; ++made) {
        std::optional<HttpAnswer> probe;
        bool const raised = writeLevelUntil(test, session, true, [&] {
            probe = test.page(session, "AlertProtocol", HostileBounds::gridQuery("probe", {"Number"}, only2001(), 1));
            if (!probe || probe->status != 200) return false;
            auto const total = json::parse(probe->body, nullptr, false)["d"]["TotalCount"];
            return total.is_number() && total.get<std::size_t>() > made;
        });
        if (!raised) {
            return ::testing::AssertionFailure()
                   << "alert " << made + 1 << " was not raised; the last probe: " << shown(probe)
                   << alertsAndLevel(test, session);
        }
        // An alert of this kind ends with its comment. Every alert the list
        // shows is commented, once: the one just raised is among them, and
        // the list empties whichever of them the notifier raised.
        bool const ended = writeLevelUntil(test, session, false, [&] {
            probe = test.page(session, "AlertList",
                              HostileBounds::gridQuery("open", {"Number", "Instance"}, only2001(), 10));
            if (!probe || probe->status != 200) return false;
            auto const d = json::parse(probe->body, nullptr, false)["d"];
            if (d["TotalCount"] == 0) return true;
            for (auto const& row : d["Data"]) {
                // The grid's numbers are JSON doubles; a key takes whole numbers.
                auto const key = std::pair(static_cast<std::uint64_t>(row.at(0).get<double>()),
                                           static_cast<std::uint64_t>(row.at(1).get<double>()));
                if (!commented.insert(key).second) continue;
                auto const answer =
                    test.post(session, "/CommentMessages",
                              {{"keys", {{{"Number", key.first}, {"Instance", key.second}}}}, {"comment", comment}});
                if (auto ok = expectStatus("a comment of 4 KiB", answer, 200); !ok) {
                    refused = ok;
                    return true;
                }
            }
            return false;
        });
        if (!refused) return refused;
        if (!ended) {
            return ::testing::AssertionFailure()
                   << "alert " << made + 1 << " did not end; the last probe: " << shown(probe)
                   << alertsAndLevel(test, session);
        }
    }
    return ::testing::AssertionSuccess();
}

// Adds to the project a tag made from one of the example's, as changed.
void addModelledTag(HostileBounds& test, std::string const& model, std::function<void(json&)> const& change) {
    auto const file = test.installation.projects / "ExamplePlant" / "Tags.json";
    auto tags = json::parse(readTextFile(file));
    auto tag =
        *std::find_if(tags["Tags"].begin(), tags["Tags"].end(), [&model](json const& t) { return t["Name"] == model; });
    change(tag);
    tags["Tags"].push_back(std::move(tag));
    writeTextFile(file, tags.dump(4));
}

// Adds to the project a global internal text array modelled on RecipeName.
void addTextArray(HostileBounds& test, int fileIndex, std::string const& name, std::uint32_t elements,
                  std::uint32_t maxLength, std::string const& defaultText) {
    addModelledTag(test, "RecipeName", [&](json& tag) {
        tag["FileIndex"] = fileIndex;
        tag["UniqueId"] = 1049 + fileIndex;
        tag["Name"] = name;
        tag["FieldSize"] = elements;
        tag["StringValues"]["MaxLength"] = maxLength;
        tag["StringValues"]["DefaultValue"]["DefaultValue"]["Value"] = defaultText;
    });
}

// Adds to the project a numeric array of the most elements a tag may have,
// modelled on LevelHistory (an internal numeric array).
void addLongArray(HostileBounds& test, int fileIndex, int uniqueId, std::string const& name, bool global) {
    addModelledTag(test, "LevelHistory", [&](json& tag) {
        tag["FileIndex"] = fileIndex;
        tag["UniqueId"] = uniqueId;
        tag["Name"] = name;
        tag["FieldSize"] = LOCAL_TRACE_ELEMENTS;
        tag["Global"] = global;
    });
}

// Whether the operator server knows the array: it answers a write past the
// array's end with 400 once it has the definitions.
bool arrayKnown(HostileBounds& test, std::string const& tagId) {
    return eventually(
        [&] {
            auto const answer = test.post(test.session(), "/WriteTag", {{"tagId", tagId + "_70000"}, {"value", 1}});
            return answer && answer->status == 400;
        },
        90s);
}

// A session-local text without a length (LOCAL_TEXT): each screen's
// changes are its own messages.
void addLocalText(HostileBounds& test) {
    addModelledTag(test, "RecipeName", [](json& tag) {
        tag["FileIndex"] = 14;
        tag["UniqueId"] = 1063;
        tag["Name"] = "LocalText";
        tag["Global"] = false;
        tag["StringValues"]["MaxLength"] = 0;
    });
}

// A session registers LOCAL_TEXT and writes it 16 times, 900 KB of
// escaped text a change, so that 16 messages of its own wait for it.
::testing::AssertionResult registerAndChangeTheLocalText(HostileBounds& test, std::uint64_t session) {
    auto const answer = test.post(session, "/RegisterTags", {{"tagIds", {LOCAL_TEXT}}});
    if (auto ok = expectStatus("the registration", answer, 200); !ok) return ok;
    for (int i = 0; i < 16; ++i) {
        if (!test.write(session, LOCAL_TEXT,
                        std::string(1, static_cast<char>('a' + i)) + std::string(150'000, '\x01'))) {
            return ::testing::AssertionFailure() << "a write of the local text was refused";
        }
    }
    return ::testing::AssertionSuccess();
}

// The resident memory stayed within what one attack on the sessions' tag
// values may add.
::testing::AssertionResult withinSessionBound(HostileBounds& test) {
    test.mostResident = std::max(test.mostResident, test.program->residentKiB());
    if (test.mostResident - test.residentAtStart <= SESSION_BOUND_KIB) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the resident memory grew by "
                                         << (test.mostResident - test.residentAtStart) / 1024 << " MiB";
}

// Sets a text tag's "MaxLength" in the project (0: no limit).
void setMaxLength(HostileBounds& test, std::string const& name, std::uint32_t maxLength) {
    auto const file = test.installation.projects / "ExamplePlant" / "Tags.json";
    auto tags = json::parse(readTextFile(file));
    for (auto& tag : tags["Tags"]) {
        if (tag["Name"] == name) tag["StringValues"]["MaxLength"] = maxLength;
    }
    writeTextFile(file, tags.dump(4));
}

// Puts a placeholder of RecipeName into every text of an alert of the
// project, and lets RecipeName hold the longest text a tag may hold.
void nameRecipeInAlert(HostileBounds& test, int number) {
    setMaxLength(test, "RecipeName", 0);
    OstrelIot::Testing::showTextTagInAlert(test.installation.projects / "ExamplePlant", number, "RecipeName");
}

// The example's alert 2002 ("NoAcknowledgement", RecipeTime above 600).
constexpr char const* ALERT_2002_VERSION = "5b1f0c52-7c1e-4d0a-9a55-2f6e1c0d2002";

// An alert log as a program before the bounds left it: the given number of
// ended alerts of 2002, each holding a text of 64 KiB for its %TRecipeName%.
void writeOldAlertLog(HostileBounds& test, int alerts) {
    auto const folder = test.installation.databases / "ExamplePlant";
    std::filesystem::create_directories(folder);
    SQLite::Database log((folder / "alert-logger.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    log.exec(
        "CREATE TABLE IF NOT EXISTS notifications(id INTEGER PRIMARY KEY, definitionNumber INTEGER, creationTime "
        "DATETIME, acknowledgeTime DATETIME, goneTime DATETIME, comment TEXT);"
        "CREATE INDEX IF NOT EXISTS notifications_creationTime_idx ON notifications(creationTime);"
        "CREATE TABLE IF NOT EXISTS texts(id INTEGER PRIMARY KEY, definitionNumber INTEGER, language INTEGER, "
        "alertText TEXT, validFrom DATETIME, validTo DATETIME);"
        "CREATE TABLE IF NOT EXISTS dynamicTexts(id INTEGER PRIMARY KEY, alertId INTEGER, key TEXT, value, isBool "
        "INTEGER);"
        "CREATE TABLE IF NOT EXISTS definitionData(id INTEGER PRIMARY KEY, definitionNumber INTEGER, alertType "
        "INTEGER, group1 TEXT, group2 TEXT, group3 TEXT, group4 TEXT, versionId TEXT, validFrom DATETIME, validTo "
        "DATETIME);");
    SQLite::Transaction transaction(log);
    SQLite::Statement version(log,
                              "INSERT INTO definitionData(definitionNumber, alertType, group1, versionId, validFrom) "
                              "VALUES(2002, 2, 'Recipe', ?, 0)");
    version.bind(1, ALERT_2002_VERSION);
    version.exec();
    for (int language : {0, 1031, 1033}) {
        SQLite::Statement text(log,
                               "INSERT INTO texts(definitionNumber, language, alertText, validFrom) VALUES(2002, ?, "
                               "'Recipe time long: %NRecipeTime% s %TRecipeName%', 0)");
        text.bind(1, language);
        text.exec();
    }
    auto const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string const value(64 * 1024, 'r');
    SQLite::Statement alert(log,
                            "INSERT INTO notifications(definitionNumber, creationTime, goneTime) VALUES(2002, ?, ?)");
    SQLite::Statement texts(log, "INSERT INTO dynamicTexts(alertId, key, value, isBool) VALUES(?, ?, ?, 0)");
    for (int i = 0; i < alerts; ++i) {
        auto const raised = now - 3'600'000 + i * 10;
        alert.reset();
        alert.bind(1, static_cast<std::int64_t>(raised));
        alert.bind(2, static_cast<std::int64_t>(raised + 5));
        alert.exec();
        auto const id = log.getLastInsertRowid();
        texts.reset();
        texts.bind(1, id);
        texts.bind(2, "RecipeName[0]");
        texts.bind(3, value);
        texts.exec();
        texts.reset();
        texts.bind(1, id);
        texts.bind(2, "RecipeTime[0]");
        texts.bind(3, 601.0);
        texts.exec();
    }
    transaction.commit();
}

std::vector<std::string> columns(std::string const& name, std::size_t count) {
    return std::vector<std::string>(count, name);
}

json likeFilter(std::string const& value) {
    return {{"ColumnName", "Text"}, {"FilterType", "Like"}, {"FilterValue", value}};
}

Attack const ATTACKS[] = {
    {"ACommentPast4KiBIsRefused",
     {},
     [](HostileBounds& test) {
         auto const session = test.session();
         // Every alert a comment names stores it. The comment names the
         // alert the write raised: the answer is 200 only once a named
         // alert holds the comment.
         json keys;
         bool const raised = writeLevelUntil(test, session, true, [&] {
             auto const probe = test.page(session, "AlertList",
                                          HostileBounds::gridQuery("open", {"Number", "Instance"}, only2001(), 1));
             if (!probe || probe->status != 200) return false;
             auto const rows = json::parse(probe->body, nullptr, false)["d"]["Data"];
             if (!rows.is_array() || rows.empty()) return false;
             // The grid's numbers are JSON doubles, which a key takes as they are.
             keys = {{{"Number", rows[0].at(0)}, {"Instance", rows[0].at(1)}}};
             return true;
         });
         if (!raised)
             return ::testing::AssertionFailure() << "alert 2001 was not raised" << alertsAndLevel(test, session);
         auto const most =
             test.post(session, "/CommentMessages", {{"keys", keys}, {"comment", std::string(4 * 1024, 'c')}});
         if (auto ok = expectStatus("a comment of 4 KiB", most, 200); !ok) return ok;
         auto const more =
             test.post(session, "/CommentMessages", {{"keys", keys}, {"comment", std::string(4 * 1024 + 1, 'c')}});
         return expectStatus("a comment of 4 KiB + 1", more, 400);
     }},
    {"AGridPagePast8MiBIsRefused",
     {},
     [](HostileBounds& test) {
         auto const session = test.session();
         if (auto made = commentedAlerts(test, session, 3); !made) return made;
         // One row of 1,024 comment columns is 4 MiB: one row is a page,
         // three are refused.
         auto const one = test.page(session, "AlertProtocol",
                                    HostileBounds::gridQuery("wide", columns("Comment", 1024), only2001(), 1));
         if (auto ok = expectStatus("a page of 4 MiB", one, 200); !ok) return ok;
         auto const three = test.page(session, "AlertProtocol",
                                      HostileBounds::gridQuery("wide", columns("Comment", 1024), only2001(), 3));
         return expectStatus("a page of 12 MiB", three, 400);
     }},
    {"AGridExportPast64MiBIsRefused",
     {},
     [](HostileBounds& test) {
         auto const session = test.session();
         if (auto made = commentedAlerts(test, session, 17); !made) return made;
         json exportColumns = json::array();
         for (int i = 0; i < 1024; ++i) exportColumns.push_back({{"DataField", "Comment"}, {"Caption", "C"}});
         json const body{{"view", "AlertProtocol"},
                         {"info",
                          {{"ExportFormat", "Excel"},
                           {"ExportColumns", exportColumns},
                           {"Query", HostileBounds::gridQuery("export", columns("Comment", 1024), json::array(), 0)}}}};
         // The file is built beside the operator server's loop, which goes
         // on answering other requests meanwhile: a write sent once the
         // export has begun is answered before the export is, unless the
         // export ends first anyway (a loaded machine may let the test see
         // its beginning late, or answer the write slowly). Such a round
         // tells nothing, and the export is asked again; a loop that waited
         // for the export would answer the write after it in every round.
         using Clock = std::chrono::steady_clock;
         constexpr int rounds = 5;  // each a line of the log's 10 a minute
         for (int round = 0; round < rounds; ++round) {
             auto exported = std::async(std::launch::async, [&] {
                 auto answer = roundTrip(test.operatorPort,
                                         httpRequest("POST", "/ExportGridData?sessionId=" + std::to_string(session),
                                                     body.dump(), "Content-Type: application/json\r\n"),
                                         120s);
                 return std::pair(std::move(answer), Clock::now());
             });
             if (!test.program->waitForNext("ExportGridData, Format", 120s)) {
                 return ::testing::AssertionFailure() << "the export did not begin";
             }
             bool const written = test.write(session, LEVEL_HISTORY, 0);
             auto const writeAnswered = Clock::now();
             auto const [answer, exportAnswered] = exported.get();
             if (!written) return ::testing::AssertionFailure() << "the write during the export was refused";
             if (auto ok = expectStatus("an export of 68 MiB", answer, 400); !ok) return ok;
             if (writeAnswered < exportAnswered) return ::testing::AssertionSuccess();
         }
         return ::testing::AssertionFailure() << "the write waited for the export in " << rounds << " rounds";
     }},
    {"GridFiltersArePast4KiBOrPast1MiBPerSessionRefused",
     {},
     [](HostileBounds& test) {
         auto const session = test.session();
         std::map<int, int> statuses;
         for (int grid = 0; grid < 100; ++grid) {
             auto const answer =
                 test.page(session, "AlertProtocol",
                           HostileBounds::gridQuery("g" + std::to_string(grid), {"Number"},
                                                    json::array({likeFilter(std::string(500 * 1024, 'f'))}), 10));
             ++statuses[answer ? answer->status : 0];
         }
         if (statuses[400] != 100) {
             return ::testing::AssertionFailure() << "filters of 500 KiB: " << ::testing::PrintToString(statuses);
         }
         // Filters of 4 KiB each: 200 of them fill most of the session's
         // share, and a second grid like it passes it.
         json filters = json::array();
         for (int i = 0; i < 200; ++i) filters.push_back(likeFilter(std::string(4 * 1024, 'a' + i % 26)));
         auto const first = test.page(session, "AlertProtocol", HostileBounds::gridQuery("a", {"Number"}, filters, 10));
         if (auto ok = expectStatus("a grid of 800 KiB of filters", first, 200); !ok) return ok;
         auto const second =
             test.page(session, "AlertProtocol", HostileBounds::gridQuery("b", {"Number"}, filters, 10));
         if (auto ok = expectStatus("a second grid of 800 KiB of filters", second, 400); !ok) return ok;
         // The grid itself may change its filters.
         auto const again = test.page(session, "AlertProtocol", HostileBounds::gridQuery("a", {"Number"}, filters, 10));
         return expectStatus("the first grid again", again, 200);
     }},
    {"GridFiltersOfOneAddressesSessionsArePastItsShareRefused",
     {},
     [](HostileBounds& test) {
         // Each session within its own share of a MiB: 800 KiB of filters.
         // Every session here comes from one address, whose sessions hold
         // at most 8 MiB of the server's 32 MiB together.
         json filters = json::array();
         for (int i = 0; i < 200; ++i) filters.push_back(likeFilter(std::string(4 * 1024, 'a' + i % 26)));
         std::map<int, int> statuses;
         for (int i = 0; i < 50; ++i) {
             auto const answer =
                 test.page(test.session(), "AlertProtocol", HostileBounds::gridQuery("a", {"Number"}, filters, 10));
             ++statuses[answer ? answer->status : 0];
         }
         // 8 MiB take 9 of them.
         if (statuses[200] != 9 || statuses[400] != 41) {
             return ::testing::AssertionFailure()
                    << "grids of 800 KiB of filters in 50 sessions: " << ::testing::PrintToString(statuses);
         }
         return ::testing::AssertionSuccess();
     }},
    {"SessionsWritingOneElementOfALongLocalArrayHoldThatElement",
     [](HostileBounds& test) { addLongArray(test, 20, 1049, "LocalTrace", false); },
     [](HostileBounds& test) {
         // The operator server answers a write past the array's end with 400
         // once it has the definitions. The tag cache takes writes in order,
         // and refuses a screen's write of a tag the system owns with a line
         // (__CurrentUser_FullName here): once that line has come after a
         // write, the tag cache has taken every write sent before it.
         auto const refusalsOfTheSystemTag = [&] {
             std::string const line = "is the system's own";
             auto const log = test.program->log();
             std::size_t found = 0;
             for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++found;
             return found;
         };
         // The tag cache knows the tag as the system's once user management
         // has told it: until then a probe is written as any tag, and is sent
         // again.
         auto const writesTaken = [&](std::chrono::milliseconds patience) {
             auto const before = refusalsOfTheSystemTag();
             auto probed = std::chrono::steady_clock::time_point{};
             return eventually(
                 [&] {
                     if (refusalsOfTheSystemTag() > before) return true;
                     if (std::chrono::steady_clock::now() - probed >= 500ms) {
                         test.write(test.session(), "3_2_0", "probe");
                         probed = std::chrono::steady_clock::now();
                     }
                     return false;
                 },
                 patience);
         };
         if (!arrayKnown(test, LOCAL_TRACE) || !writesTaken(90s)) {
             return ::testing::AssertionFailure() << "the local array did not become known";
         }
         // A probe before the definitions had come may have met a tag cache
         // without them: only what the writes below bring counts.
         auto const before = test.program->log().size();
         // A whole copy per session would be about 4.5 MiB each.
         for (int i = 0; i < 40; ++i) {
             auto const session = test.session();
             auto const element = std::string(LOCAL_TRACE) + "_" + std::to_string(i * 1000 + 7);
             if (!test.write(session, element, i)) {
                 return ::testing::AssertionFailure() << "a write of " << element << " was refused";
             }
         }
         if (!writesTaken(90s)) {
             return ::testing::AssertionFailure() << "the tag cache did not answer the writes";
         }
         if (test.program->log().find("unknown tag", before) != std::string::npos) {
             return ::testing::AssertionFailure() << "the local array was unknown";
         }
         return ::testing::AssertionSuccess();
     }},
    {"ScriptScopesOfManySessionsHoldOnlyTheirOwnLocalValues",
     [](HostileBounds& test) {
         addLongArray(test, 20, 1049, "LocalTrace", false);
         writeTextFile(test.installation.projects / "ExamplePlant" / "scripter" / "Scopes.js", SCOPE_MODULE);
     },
     [](HostileBounds& test) {
         OperatorSession watcher(test.operatorPort);
         OperatorScreen screen(watcher);
         auto const call = [&](std::uint64_t session, char const* function, int value) {
             return test.post(
                 session, "/ExecuteScriptFunction",
                 {{"functionName", std::string("Scopes.") + function}, {"paramArray", json::array({value})}});
         };
         auto const marked = [&](int value) {
             if (!call(test.session(), "mark", value)) return false;
             return screen.shows([&](auto const& elements) { return OperatorScreen::is(elements, "2_16_0", value); },
                                 120s);
         };
         // The script engine has the local array once a script sees it.
         if (!eventually([&] { return watcher.post("/RegisterTags", {{"tagIds", {"2_16_0"}}}) && marked(1); }, 90s)) {
             return ::testing::AssertionFailure() << "no script ran:\n" << screen.describe();
         }
         // 60 sessions each run a script: a whole copy of the array per
         // session's scope was about 5 MiB each. A write of another screen
         // is answered meanwhile (how soon is bench-hostile-bounds' figure).
         auto const writer = test.session();
         for (int i = 0; i < 60; ++i) {
             auto const answer = call(test.session(), "touch", i);
             if (auto ok = expectStatus("a script call", answer, 200); !ok) return ok;
             if (!test.write(writer, LEVEL_HISTORY, i)) return ::testing::AssertionFailure() << "a write was refused";
         }
         if (!marked(2)) return ::testing::AssertionFailure() << "the calls did not run:\n" << screen.describe();
         return withinSessionBound(test);
     }},
    {"RegistrationsOfManySessionsStayWithinTheServersBudget",
     [](HostileBounds& test) { addLongArray(test, 21, 1070, "Trace", true); },
     [](HostileBounds& test) {
         if (!arrayKnown(test, TRACE)) return ::testing::AssertionFailure() << "the array did not become known";
         auto const writer = test.session();
         // 50 sessions each register every element of the array but one, a
         // different one each: about 2.5 MiB of registrations each. A write
         // of another screen is answered after each.
         std::map<int, int> statuses;
         for (int s = 0; s < 50; ++s) {
             json elements = json::array();
             for (std::uint32_t i = 0; i < LOCAL_TRACE_ELEMENTS; ++i) {
                 if (i != static_cast<std::uint32_t>(s))
                     elements.push_back(std::string(TRACE) + "_" + std::to_string(i));
             }
             auto const answer = test.post(test.session(), "/RegisterTags", {{"tagIds", std::move(elements)}});
             ++statuses[answer ? answer->status : 0];
             if (!test.write(writer, LEVEL_HISTORY, s)) return ::testing::AssertionFailure() << "a write was refused";
         }
         if (statuses[200] == 0 || statuses[400] == 0 || statuses[200] + statuses[400] != 50) {
             return ::testing::AssertionFailure() << "registrations: " << ::testing::PrintToString(statuses);
         }
         if (!test.program->waitForLog("the registrations of the server's sessions hold", 30s)) {
             return ::testing::AssertionFailure() << "no line for the refused registrations";
         }
         return withinSessionBound(test);
     }},
    {"RecordsWithLongTextsStayWithinTheRecordCache",
     // Records of the longest texts a tag can hold.
     [](HostileBounds& test) { setMaxLength(test, "RecipeName", 0); },
     [](HostileBounds& test) {
         auto const session = test.session();
         if (!test.write(session, RECIPE_NAME, std::string(400 * 1024, 'r'))) {
             return ::testing::AssertionFailure() << "the recipe name was refused";
         }
         // 400 records of 400 KiB: 160 MiB if every record stayed in the
         // grids' cache.
         // The record tables reach data management shortly after the start.
         bool first = false;
         eventually(
             [&] {
                 auto const answer = test.post(session, "/ReceiveRecord", {{"name", "r0"}, {"type", RECIPES}});
                 return first = answer && answer->status == 200;
             },
             30s);
         if (!first) return ::testing::AssertionFailure() << "the first record was not saved";
         std::map<int, int> statuses;
         for (int i = 1; i < 400; ++i) {
             auto const answer =
                 test.post(session, "/ReceiveRecord", {{"name", "r" + std::to_string(i)}, {"type", RECIPES}});
             ++statuses[answer ? answer->status : 0];
         }
         if (statuses[200] != 399) {
             return ::testing::AssertionFailure() << "records saved: " << ::testing::PrintToString(statuses);
         }
         return ::testing::AssertionSuccess();
     }},
    {"ATextPastItsTagsMaxLengthIsRefused",
     {},
     [](HostileBounds& test) {
         auto const session = test.session();
         // RecipeName takes at most 32 bytes.
         auto const most = test.post(session, "/WriteTag", {{"tagId", RECIPE_NAME}, {"value", std::string(32, 'r')}});
         if (auto ok = expectStatus("a text of 32 bytes", most, 200); !ok) return ok;
         // The operator server judges a write by its tag once the
         // definitions have reached it, shortly after the start; before,
         // the tag cache refuses the text with a line only.
         std::optional<HttpAnswer> more;
         eventually(
             [&] {
                 more = test.post(session, "/WriteTag", {{"tagId", RECIPE_NAME}, {"value", std::string(33, 'r')}});
                 return more && more->status == 400;
             },
             90s);
         return expectStatus("a text of 33 bytes", more, 400);
     }},
    {"TextArrayWritesStayWithinTheTextBudget",
     [](HostileBounds& test) { addTextArray(test, 12, "TextArray", 2000, 65'536, ""); },
     [](HostileBounds& test) {
         auto const session = test.session();
         // 2,000 texts of 64 KB: 128 MB in the tag cache alone. Past the
         // texts' room a write is refused whole before it is answered.
         std::string const text(64'000, 't');
         int refused = 0;
         for (int i = 0; i < 2000; ++i) {
             auto const element = std::string(TEXT_ARRAY) + "_" + std::to_string(i);
             auto const answer = test.post(session, "/WriteTag", {{"tagId", element}, {"value", text}});
             if (!answer || (answer->status != 200 && answer->status != 503)) {
                 return ::testing::AssertionFailure() << "the write of " << element << " was answered "
                                                      << (answer ? std::to_string(answer->status) : "not at all");
             }
             if (answer->status == 503) ++refused;
         }
         if (refused == 0) return ::testing::AssertionFailure() << "no write was answered as refused";
         if (!test.program->waitForLog("the texts of the tags", 90s)) {
             return ::testing::AssertionFailure() << "no write was refused";
         }
         return ::testing::AssertionSuccess();
     }},
    {"ARegistrationOfLongTextsReachesItsScreenWhileWritesAreAnswered",
     [](HostileBounds& test) { addTextArray(test, 12, "TextArray", 2000, 65'536, ""); },
     [](HostileBounds& test) {
         // 2,000 texts of control characters, 14 MB in the tag cache, each
         // character six in a message: 84 MB of current values, written on
         // the operator server's loop and more than a websocket may have
         // waiting, were one message.
         auto const writer = test.session();
         std::vector<std::string> elements;
         for (int i = 0; i < 2000; ++i) {
             elements.push_back(std::string(TEXT_ARRAY) + "_" + std::to_string(i));
             if (!test.write(writer, elements.back(), std::string(7000, '\x01'))) {
                 return ::testing::AssertionFailure() << "the write of " << elements.back() << " was not answered";
             }
         }
         OperatorSession reader(test.operatorPort);
         OperatorScreen screen(reader);
         using Clock = std::chrono::steady_clock;
         auto registered = std::async(std::launch::async, [&] {
             return reader.post("/RegisterTags", {{"tagIds", elements}});
         });
         // Writes of another screen meanwhile, each answered while the values go.
         auto longest = Clock::duration::zero();
         for (int i = 0; i < 20; ++i) {
             auto const sent = Clock::now();
             if (!test.write(writer, LEVEL_HISTORY, i)) return ::testing::AssertionFailure() << "a write was refused";
             longest = std::max(longest, Clock::now() - sent);
         }
         if (auto ok = expectStatus("the registration", registered.get(), 200); !ok) return ok;
         bool const shown = screen.shows(
             [&](OperatorScreen::Elements const& pushed) {
                 return std::all_of(elements.begin(), elements.end(), [&](std::string const& id) {
                     auto const found = pushed.find(id);
                     return found != pushed.end() && found->second["Value"].is_string() &&
                            found->second["Value"].get_ref<std::string const&>().size() == 7000;
                 });
             },
             120s);
         if (!shown) return ::testing::AssertionFailure() << "the screen was not sent every value";
         if (test.program->log().find("does not read") != std::string::npos) {
             return ::testing::AssertionFailure() << "a screen was closed as one that does not read";
         }
         // The old single message held the loop for seconds.
         if (longest > 2s) {
             return ::testing::AssertionFailure()
                    << "a write waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                    << " ms";
         }
         return ::testing::AssertionSuccess();
     }},
    {"MessagesWaitingForTheWebsocketsOfAllSessionsStayWithinTheServersBudget", addLocalText,
     [](HostileBounds& test) {
         // 24 sessions that never open a websocket, each with 16 changes of
         // 900 KB waiting: within each session's 16 MiB, 345 MB together.
         for (int s = 0; s < 24; ++s) {
             if (auto ok = registerAndChangeTheLocalText(test, test.session()); !ok) {
                 // The sessions of one address meet its share of what the
                 // process holds for clients before the server's budget.
                 if (test.program->waitForLog("with 503 in place of an answer", 1s)) break;
                 return ok;
             }
         }
         if (test.program->log().find("with 503 in place of an answer") != std::string::npos) {
             return ::testing::AssertionSuccess();
         }
         if (!test.program->waitForLog("messages waiting for the websockets of all sessions hold", 90s)) {
             return ::testing::AssertionFailure() << "no message was dropped for the server's budget";
         }
         return ::testing::AssertionSuccess();
     },
     // The server's budget and what else the sessions hold, within what one
     // client may make the process grow by.
     64 * 1024},
    {"WebsocketsThatDoNotReadStayWithinTheServersBudget", addLocalText,
     [](HostileBounds& test) {
         // 60 sessions whose websockets open and never read, each with 16
         // changes of 900 KB: within each websocket's 16 MiB, 860 MB together.
         std::vector<Socket> websockets;
         for (int s = 0; s < 60; ++s) {
             auto const session = test.session();
             auto socket = openUnreadWebsocket(test.operatorPort, session);
             if (!socket) return ::testing::AssertionFailure() << "websocket " << s << " did not connect";
             websockets.push_back(std::move(socket));
             if (auto ok = registerAndChangeTheLocalText(test, session); !ok) {
                 // The websockets of one address meet its share of what the
                 // process holds for clients before the server's budget.
                 if (test.program->waitForLog("with 503 in place of an answer", 1s)) return ::testing::AssertionSuccess();
                 return ok;
             }
         }
         if (!test.waitWatching("the most of any, and the websockets of the server hold", 90s)) {
             return ::testing::AssertionFailure() << "no websocket was closed for the server's budget";
         }
         return ::testing::AssertionSuccess();
     },
     64 * 1024},
    {"ProjectDefaultsPastTheirBoundsAreLeftOutWithALine",
     [](HostileBounds& test) {
         // A default longer than the tag's length, and one that fits its
         // length but takes 128 MB over the elements.
         addTextArray(test, 12, "TextArray", 2000, 64, std::string(100'000, 'd'));
         addTextArray(test, 13, "WideDefaults", 2000, 65'536, std::string(64'000, 'w'));
     },
     [](HostileBounds& test) {
         for (auto const* line : {"Tag \"TextArray\" (id \"3_12\") is left out: its default value: a text of 100000 "
                                  "characters is longer than the tag's 64 characters",
                                  "Tag \"WideDefaults\" (id \"3_13\") is left out: its default text takes"}) {
             if (!test.program->waitForLog(line, 30s)) {
                 return ::testing::AssertionFailure() << "no line: " << line;
             }
         }
         // The project's other tags are there.
         auto const session = test.session();
         auto const answer = test.post(session, "/WriteTag", {{"tagId", RECIPE_NAME}, {"value", "fits"}});
         if (auto ok = expectStatus("a write of RecipeName", answer, 200); !ok) return ok;
         return ::testing::AssertionSuccess();
     }},
    {"AlertsNamingALongTextTagHoldWhatAScreenShows", [](HostileBounds& test) { nameRecipeInAlert(test, 2001); },
     [](HostileBounds& test) {
         auto const session = test.session();
         if (!test.write(session, RECIPE_NAME, std::string(64 * 1024, 'r'))) {
             return ::testing::AssertionFailure() << "the recipe name was refused";
         }
         // Each rise raises an alert that waits for its acknowledgement, and
         // each captures the recipe name: 600 of them were 115 MB of texts
         // in the notifier's current alerts alone, and with the texts cut
         // every alert raised still stayed in the notifier, the active list
         // and the lists' cache of open alerts. At most 100 of one
         // definition wait; the older ones end.
         constexpr int RAISED = 300;
         constexpr int WAITING = 100;
         auto const totalOf = [](std::optional<HttpAnswer> const& answer) {
             if (!answer || answer->status != 200) return -1;
             auto const total = json::parse(answer->body, nullptr, false)["d"]["TotalCount"];
             return total.is_number() ? total.get<int>() : -1;
         };
         std::optional<HttpAnswer> probe;
         std::optional<HttpAnswer> open;
         int written = 0;
         bool const raised = eventually(
             [&] {
                 for (int i = 0; i < 50; ++i, ++written) test.write(session, LEVEL_HISTORY, written % 2 ? 0 : 95);
                 open = test.page(session, "AlertList", HostileBounds::gridQuery("open", {"Number"}, only2001(), 1));
                 if (totalOf(open) > WAITING) return true;
                 probe =
                     test.page(session, "AlertProtocol", HostileBounds::gridQuery("all", {"Number"}, only2001(), 1));
                 return totalOf(probe) >= RAISED;
             },
             600s);
         if (!raised) return ::testing::AssertionFailure() << "the alerts were not raised; " << shown(probe);
         if (totalOf(open) > WAITING) {
             return ::testing::AssertionFailure()
                    << totalOf(open) << " alerts of 2001 wait, more than " << WAITING << "; " << shown(open);
         }
         // And read back at the next start, within the same bound.
         auto const stopped = test.restart();
         if (!stopped) return ::testing::AssertionFailure() << "the program did not stop";
         if (!test.waitWatching("alert-notifier: Read ", 120s)) {
             return ::testing::AssertionFailure() << "the alerts were not read back";
         }
         return ::testing::AssertionSuccess();
     },
     64 * 1024},
    {"ABigAlertLogIsReadWithinItsBoundAndTheStopComesInTime",
     {},
     [](HostileBounds& test) {
         // 3,000 alerts of a log written before the values were cut: 190 MB.
         auto const firstStop = test.restart([&] { writeOldAlertLog(test, 3000); });
         if (!firstStop) return ::testing::AssertionFailure() << "the program did not stop";
         if (!test.waitWatching("alert-notifier: Read ", 120s)) {
             return ::testing::AssertionFailure() << "the alerts were not read";
         }
         auto const session = test.session();
         auto const page =
             test.page(session, "AlertProtocol", HostileBounds::gridQuery("all", {"Text"}, json::array(), 1));
         if (auto ok = expectStatus("a page of the alert protocol", page, 200); !ok) return ok;
         if (page->body.size() > 8 * 1024) {
             return ::testing::AssertionFailure() << "a row of " << page->body.size() << " bytes";
         }
         // A stop right after a start, while the log may still be read.
         auto const stopped = test.restart();
         if (!stopped) return ::testing::AssertionFailure() << "the program did not stop";
         auto const again = test.restart();
         if (!again) return ::testing::AssertionFailure() << "the program did not stop the second time";
         for (auto const took : {*firstStop, *stopped, *again}) {
             if (took > 5s) return ::testing::AssertionFailure() << "a stop took " << took.count() << " ms";
         }
         return ::testing::AssertionSuccess();
     },
     64 * 1024},
};

void PrintTo(Attack const& attack, std::ostream* out) { *out << attack.name; }

TEST_P(HostileBounds, StaysWithinItsBounds) {
    auto const& attack = GetParam();
    if (attack.prepare) attack.prepare(*this);
    ASSERT_TRUE(start());
    EXPECT_TRUE(attack.run(*this)) << program->logTail();
    EXPECT_TRUE(unharmed());
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileBounds, ::testing::ValuesIn(ATTACKS),
                         [](::testing::TestParamInfo<Attack> const& info) { return std::string(info.param.name); });

}  // namespace
