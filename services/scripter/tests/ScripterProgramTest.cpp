// The ostrel-iot program on a copy of the example project, stopped the way a
// service manager stops it (SIGTERM). What the shutdown script writes must
// outlive the program: the data logger's database is where it shows, since
// the value passes through the tag cache and the logger after the engine has
// run its last script.
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <csignal>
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

TEST(ScripterProgram, AShutdownScriptsTagWriteIsLoggedAtTheStop) {
    Installation installation;
    auto const project = installation.projects / "ExamplePlant";
    writeTextFile(project / "scripter" / "Shutdown.js",
                  "const id = '" + std::string(LOGGED) + "';\n"
                  "let tags = {};\n"
                  "export function ___constructor(systemCalls, clearRequire) {}\n"
                  "export function ___getUsedTags() { return { [id]: null }; }\n"
                  "export function ___setUsedTags(currentTags) { tags = currentTags; }\n"
                  "export function ___getUsedVars() { return {}; }\n"
                  "export function ___resetScriptValues() {}\n"
                  "export function ___program() { tags[id] = " + std::to_string(WRITTEN_AT_STOP) + "; }\n");
    auto const database = installation.databases / "ExamplePlant" / "data-logger.db";

    auto program = installation.start();
    ASSERT_TRUE(program->waitForLog("scripter: run cyclic scripts with 500 msec")) << program->logTail();
    // The logger has its definitions once it wrote the element's first value.
    std::optional<std::vector<std::optional<double>>> rows;
    ASSERT_TRUE(eventually(
        [&] {
            rows = loggedRows(database);
            return (rows && !rows->empty()) || !program->alive();
        },
        30s) && program->alive())
        << describe(rows) << program->logTail();

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !program->alive(); }, 60s)) << program->logTail();
    EXPECT_EQ(program->exitDescription(), "exited with code 0") << program->logTail();
    EXPECT_NE(program->log().find("scripter: current instance stopped"), std::string::npos) << program->logTail();

    // The shutdown script's value, then the logger's stop row.
    rows = loggedRows(database);
    ASSERT_TRUE(rows && rows->size() >= 2) << describe(rows);
    EXPECT_EQ(rows->at(rows->size() - 2), std::optional<double>(WRITTEN_AT_STOP)) << describe(rows) << program->logTail();
    EXPECT_EQ(rows->back(), std::nullopt) << describe(rows);
}

}  // namespace
