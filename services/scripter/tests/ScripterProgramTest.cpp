// The ostrel-iot program on a copy of the example project, stopped the way a
// service manager stops it (SIGTERM). What the shutdown script writes must
// outlive the program: the data logger's database is where it shows, since
// the value passes through the tag cache and the logger after the engine has
// run its last script.
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace OstrelIot::Testing;
using namespace OstrelIot::Testing::Program;
using namespace std::chrono_literals;

// RecipeSpeed, logged by the example's logger "Trend" once a second without
// deadband.
constexpr char const* LOGGED = "2_14_0";
constexpr double WRITTEN_AT_STOP = 4321.5;

// The logged element's rows in the order they were written; a row without a
// value is a stop row. Nothing while the database or its table is not there.
std::optional<std::vector<std::optional<double>>> loggedRows(fs::path const& database) {
    if (!fs::exists(database)) return std::nullopt;
    try {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement select(db, "SELECT value FROM loggerValues WHERE id = ? ORDER BY rowid");
        select.bind(1, LOGGED);
        std::vector<std::optional<double>> rows;
        while (select.executeStep()) {
            auto const value = select.getColumn(0);
            rows.push_back(value.isNull() ? std::nullopt : std::optional<double>(value.getDouble()));
        }
        return rows;
    } catch (SQLite::Exception const&) {
        return std::nullopt;
    }
}

std::string describe(std::optional<std::vector<std::optional<double>>> const& rows) {
    if (!rows) return "no database";
    std::string text;
    for (auto const& row : *rows) text += (row ? std::to_string(*row) : std::string("stop")) + " ";
    return text;
}

// A script module of the project whose program is the given code, with the
// logged element as its tag.
std::string scriptWithProgram(std::string const& program) {
    return "const id = '" + std::string(LOGGED) +
           "';\n"
           "let tags = {};\n"
           "export function ___constructor(systemCalls, clearRequire) {}\n"
           "export function ___getUsedTags() { return { [id]: null }; }\n"
           "export function ___setUsedTags(currentTags) { tags = currentTags; }\n"
           "export function ___getUsedVars() { return {}; }\n"
           "export function ___resetScriptValues() {}\n"
           "export function ___program() { " +
           program + " }\n";
}

// The program on an installation whose shutdown script writes the logged
// element, started until the logger has written the element's first value
// (it has its definitions then).
class ScripterProgram : public ::testing::Test {
protected:
    ::testing::AssertionResult start() {
        writeTextFile(project / "scripter" / "Shutdown.js",
                      scriptWithProgram("tags[id] = " + std::to_string(WRITTEN_AT_STOP) + ";"));
        program = installation.start();
        if (!program->waitForLog("scripter: run cyclic scripts with 500 msec")) {
            return ::testing::AssertionFailure() << program->logTail();
        }
        std::optional<std::vector<std::optional<double>>> rows;
        bool const logging = eventually(
            [&] {
                rows = loggedRows(database);
                return (rows && !rows->empty()) || !program->alive();
            },
            30s);
        if (!logging || !program->alive()) return ::testing::AssertionFailure() << describe(rows) << program->logTail();
        return ::testing::AssertionSuccess();
    }

    // SIGTERM, then the program's end. The stop's time is the program's
    // own, by its log's time stamps, from the stop's first line to its last
    // line: what the services' stops took, without a signal's delivery, the
    // process's exit or this side's waiting, which a loaded machine
    // stretches; the whole takes at most a minute.
    ::testing::AssertionResult terminate(std::chrono::milliseconds& took) {
        if (::kill(program->pid(), SIGTERM) != 0) return ::testing::AssertionFailure() << "kill failed";
        if (!eventually([&] { return !program->alive(); }, 60s)) {
            return ::testing::AssertionFailure() << "still running 60 s after SIGTERM\n" << program->logTail();
        }
        if (program->exitDescription() != "exited with code 0") {
            return ::testing::AssertionFailure() << program->exitDescription() << "\n" << program->logTail();
        }
        auto const stop = program->loggedSpanFrom("system: Will stop services");
        if (!stop) return ::testing::AssertionFailure() << "no stop in the log\n" << program->logTail();
        took = *stop;
        std::cout << "the stop took " << took.count() << " ms by the program's log\n";
        return ::testing::AssertionSuccess();
    }

    // The shutdown script's value, then the logger's stop row.
    ::testing::AssertionResult shutdownScriptsValueLogged() {
        auto const rows = loggedRows(database);
        if (!rows || rows->size() < 2 || rows->at(rows->size() - 2) != std::optional<double>(WRITTEN_AT_STOP) ||
            rows->back() != std::nullopt) {
            return ::testing::AssertionFailure() << "logged: " << describe(rows) << "\n" << program->logTail();
        }
        return ::testing::AssertionSuccess();
    }

    Installation installation;
    fs::path project = installation.projects / "ExamplePlant";
    fs::path database = installation.databases / "ExamplePlant" / "data-logger.db";
    std::unique_ptr<RunningProgram> program;
};

TEST_F(ScripterProgram, AShutdownScriptsTagWriteIsLoggedAtTheStop) {
    ASSERT_TRUE(start());
    std::chrono::milliseconds took{};
    ASSERT_TRUE(terminate(took));
    EXPECT_NE(program->log().find("scripter: current instance stopped"), std::string::npos) << program->logTail();
    EXPECT_TRUE(shutdownScriptsValueLogged());
}

// An operator's script that would run for good (the loop guard is off) is
// running when SIGTERM comes: the stop ends it, the shutdown script runs,
// and the program ends within the stop's 10 s. In its loop the run is ended
// by the engine after a tenth of the stop's wait; still waiting for its
// tags (a loaded machine is slow to get it there), the stop ends that wait
// at once.
TEST_F(ScripterProgram, SigtermDuringALongScriptEndsItAndRunsTheShutdownScript) {
    writeTextFile(project / "scripter" / "Forever.js", scriptWithProgram("for (;;) {}"));
    writeTextFile(installation.userData / "configuration" / "scripter-configuration.json",
                  R"({"scriptInfiniteCheck": false})");
    ASSERT_TRUE(start());
    OperatorSession session(*program);
    ASSERT_TRUE(session) << "no operator session\n" << program->logTail();
    // The route answers once the run is queued at the engine, ahead of
    // anything the stop queues.
    auto const started = session.post("/ExecuteScript", {{"scriptName", "Forever"}});
    ASSERT_TRUE(started && started->status == 200) << Program::describe(started);

    std::chrono::milliseconds took{};
    ASSERT_TRUE(terminate(took));
    EXPECT_LT(took, 10s) << "the stop took " << took.count() << " ms";
    auto const log = program->log();
    bool const endedInItsLoop =
        log.find("scripter: script runs held the stop for 1000 ms; the engine ends them") != std::string::npos &&
        log.find("scripter: run Forever::Forever error Error: script terminated") != std::string::npos;
    bool const endedInItsWait =
        log.find("scripter: run Forever::Forever error Error: the stop ended its wait for") != std::string::npos;
    EXPECT_TRUE(endedInItsLoop || endedInItsWait) << program->logTail(30);
    EXPECT_EQ(log.find("did not finish within"), std::string::npos) << program->logTail(30);
    EXPECT_TRUE(shutdownScriptsValueLogged());
}

// A cyclic script of the project that writes every element of a tag array
// of 10,000 every 200 ms, its newest run's number into each: writes come far
// faster than the tag cache and the screens take them one by one.
constexpr int FLOOD_ELEMENTS = 10'000;
constexpr char const* FLOOD_TAG = "2_20";
// OrderQuantity, an internal tag the operator writes.
constexpr char const* OPERATOR_WRITTEN = "2_16_0";

void addFloodingScript(fs::path const& project) {
    auto const tagsFile = project / "Tags.json";
    auto tags = nlohmann::json::parse(readTextFile(tagsFile));
    auto flood = *std::find_if(tags["Tags"].begin(), tags["Tags"].end(),
                               [](nlohmann::json const& tag) { return tag["Name"] == "LevelHistory"; });
    flood["FileIndex"] = 20;
    flood["UniqueId"] = 1100;
    flood["Name"] = "Flood";
    flood["FieldSize"] = FLOOD_ELEMENTS;
    tags["Tags"].push_back(flood);
    writeTextFile(tagsFile, tags.dump(4));

    writeTextFile(project / "scripter" / "Flood.js",
                  "const size = " + std::to_string(FLOOD_ELEMENTS) + ";\n" +
                      "const ids = [];\n"
                      "for (let i = 0; i < size; ++i) ids.push('" +
                      FLOOD_TAG +
                      "_' + i);\n"
                      "let tags = {};\n"
                      "const vars = { runs: 0 };\n"
                      "export function ___constructor(systemCalls, clearRequire) {}\n"
                      "export function ___getUsedTags() { const used = {}; for (const id of ids) used[id] = null; "
                      "return used; }\n"
                      "export function ___setUsedTags(currentTags) { tags = currentTags; }\n"
                      "export function ___getUsedVars() { return vars; }\n"
                      "export function ___resetScriptValues() { vars.runs = 0; }\n"
                      "export function ___program() { vars.runs += 1; for (const id of ids) tags[id] = vars.runs; }\n");

    auto const tasksFile = project / "scripter" / "configuration.json";
    auto tasks = nlohmann::json::parse(readTextFile(tasksFile));
    tasks["serviceParameter"]["scriptCycleTimer"] = 200;
    tasks["tasks"].push_back({{"intervall", 200}, {"name", "Flood"}, {"scriptname", "Flood"}, {"condition", 0}});
    writeTextFile(tasksFile, tasks.dump(4));
}

// The run of the flood that the screen shows last; 0 before the first.
double floodRunShown(OperatorScreen::Elements const& shown) {
    auto const found = shown.find(std::string(FLOOD_TAG) + "_" + std::to_string(FLOOD_ELEMENTS - 1));
    if (found == shown.end() || !found->second["Value"].is_number()) return 0;
    return found->second["Value"].get<double>();
}

// A project script floods the tags with writes. An operator's write meanwhile
// reaches the screen before the flood has moved on by five runs (a second of
// its cycles): it waits for a share of the flood's queued writes, not for all
// of them. On SIGTERM the stop takes none of the flood's queued work along,
// so the stop takes far less than 5 s (about half a second unloaded),
// and the shutdown script's write, queued behind the flood's, is logged.
TEST_F(ScripterProgram, AFloodingScriptHoldsNeitherOtherWritesNorTheStop) {
    addFloodingScript(project);
    writeTextFile(project / "scripter" / "Shutdown.js",
                  scriptWithProgram("tags[id] = " + std::to_string(WRITTEN_AT_STOP) + ";"));
    program = installation.start();
    ASSERT_TRUE(program->waitForLog("scripter: run cyclic scripts with 200 msec")) << program->logTail();
    OperatorSession session(*program);
    ASSERT_TRUE(session) << "no operator session\n" << program->logTail();
    std::string const last = std::string(FLOOD_TAG) + "_" + std::to_string(FLOOD_ELEMENTS - 1);
    auto const registered = session.post("/RegisterTags", {{"tagIds", {last, OPERATOR_WRITTEN}}});
    ASSERT_TRUE(registered && registered->status == 200) << Program::describe(registered);
    OperatorScreen screen(session);
    // The flood has run long enough for its writes to pile up wherever they
    // are queued one by one.
    ASSERT_TRUE(screen.shows([](auto const& shown) { return floodRunShown(shown) >= 100; }, 120s))
        << screen.describe() << program->logTail();

    for (int write = 1; write <= 3; ++write) {
        SCOPED_TRACE("operator write " + std::to_string(write));
        double const before = floodRunShown(screen.shown());
        double const value = 1000 + write;
        auto const written = session.post("/WriteTag", {{"tagId", OPERATOR_WRITTEN}, {"value", value}});
        ASSERT_TRUE(written && written->status == 200) << Program::describe(written);
        double floodWhenShown = 0;
        ASSERT_TRUE(screen.shows(
            [&](auto const& shown) {
                floodWhenShown = floodRunShown(shown);
                return OperatorScreen::is(shown, OPERATOR_WRITTEN, value) || floodWhenShown >= before + 5;
            },
            60s))
            << screen.describe() << program->logTail();
        EXPECT_TRUE(OperatorScreen::is(screen.shown(), OPERATOR_WRITTEN, value))
            << "written at flood run " << before << ", not shown by run " << floodWhenShown;
    }

    // The logger has its definitions: the shutdown script's write will be logged.
    ASSERT_TRUE(eventually(
        [&] {
            auto const rows = loggedRows(database);
            return rows && !rows->empty();
        },
        30s));
    std::chrono::milliseconds took{};
    ASSERT_TRUE(terminate(took));
    EXPECT_LT(took, 5s) << "the stop took " << took.count() << " ms\n" << program->logTail(30);
    EXPECT_TRUE(shutdownScriptsValueLogged());
}

// A project whose task list holds 50,000 cyclic tasks, and a script whose
// module passes its bound: the tasks past the list's bound and the module
// are left out with lines naming the bounds, the project's first tasks run,
// and the stop ends in order with its shutdown script (such a stop once took
// minutes).
TEST_F(ScripterProgram, AProjectPastItsTaskAndModuleBoundsRunsWithinThemAndStopsInOrder) {
    auto const tasksFile = project / "scripter" / "configuration.json";
    auto tasks = nlohmann::json::parse(readTextFile(tasksFile));
    constexpr int ADDED = 50'000;
    for (int i = 0; i < ADDED; ++i) {
        tasks["tasks"].push_back(
            {{"intervall", 1000}, {"name", "T" + std::to_string(i)}, {"scriptname", "Counter"}, {"condition", 0}});
    }
    writeTextFile(tasksFile, tasks.dump());
    constexpr std::size_t MODULE_BYTES = 3 * 1024 * 1024;
    writeTextFile(project / "scripter" / "Big.js", "//" + std::string(MODULE_BYTES - 3, 'x') + "\n");
    ASSERT_TRUE(start());
    // The example's three tasks come first and stay.
    EXPECT_TRUE(program->waitForLog(
        fmt::format("scripter: {} tasks of the project's task list are left out: at most 256 tasks run", ADDED - 253)))
        << program->logTail();
    OperatorSession session(*program);
    ASSERT_TRUE(session) << program->logTail();
    ASSERT_TRUE(session.post("/ExecuteScript", {{"scriptName", "Big"}}));
    EXPECT_TRUE(program->waitForLog(fmt::format("\"Big.js\" takes {} bytes, at most {}", MODULE_BYTES, 2 << 20)))
        << program->logTail();
    std::chrono::milliseconds took{};
    ASSERT_TRUE(terminate(took));
    EXPECT_TRUE(shutdownScriptsValueLogged());
}

}  // namespace
