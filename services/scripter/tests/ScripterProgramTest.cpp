// The ostrel-iot program on a copy of the example project, stopped the way a
// service manager stops it (SIGTERM). What the shutdown script writes must
// outlive the program: the data logger's database is where it shows, since
// the value passes through the tag cache and the logger after the engine has
// run its last script.
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

    // SIGTERM, then the program's end; the time it took.
    ::testing::AssertionResult terminate(std::chrono::steady_clock::duration& took) {
        auto const sent = std::chrono::steady_clock::now();
        if (::kill(program->pid(), SIGTERM) != 0) return ::testing::AssertionFailure() << "kill failed";
        if (!eventually([&] { return !program->alive(); }, 60s)) {
            return ::testing::AssertionFailure() << "still running 60 s after SIGTERM\n" << program->logTail();
        }
        took = std::chrono::steady_clock::now() - sent;
        if (program->exitDescription() != "exited with code 0") {
            return ::testing::AssertionFailure() << program->exitDescription() << "\n" << program->logTail();
        }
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
    std::chrono::steady_clock::duration took{};
    ASSERT_TRUE(terminate(took));
    EXPECT_NE(program->log().find("scripter: current instance stopped"), std::string::npos) << program->logTail();
    EXPECT_TRUE(shutdownScriptsValueLogged());
}

// An operator's script that would run for good (the loop guard is off) is
// running when SIGTERM comes: the stop ends it after a tenth of its wait,
// the shutdown script runs, and the program ends within the stop's 10 s.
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

    std::chrono::steady_clock::duration took{};
    ASSERT_TRUE(terminate(took));
    EXPECT_LT(took, 10s) << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
    auto const log = program->log();
    EXPECT_NE(log.find("scripter: script runs held the stop for 1000 ms; the engine ends them"), std::string::npos)
        << program->logTail(30);
    EXPECT_NE(log.find("scripter: run Forever::Forever error Error: script terminated"), std::string::npos)
        << program->logTail(30);
    EXPECT_EQ(log.find("did not finish within"), std::string::npos) << program->logTail(30);
    EXPECT_TRUE(shutdownScriptsValueLogged());
}

}  // namespace
