#include "DmTableCreatorHelper.hpp"
#include "RecordTableGenerations.hpp"

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <set>

using namespace OstrelIot;
using namespace OstrelIot::DataManagement;
using namespace OstrelIot::DataManagement::Testing;
using namespace std::chrono_literals;

namespace {

std::optional<int> generationLine(OstrelIot::Testing::ChildProcess& changer, std::chrono::milliseconds timeout) {
    auto const line = changer.waitForLine("generation ", timeout);
    if (!line) return std::nullopt;
    return std::stoi(line->substr(11));
}

}  // namespace

// A process killed with SIGKILL while it changes record-table definitions
// leaves a sound file whose table follows either the definition before the
// interrupted change or the one after it, never a mixture, and keeps its row.
TEST(RecordTableCrash, KilledChangesLeaveOldOrNewTable) {
    OstrelIot::Testing::TempDirectory folder;
    auto const file = folder / "data-management.db";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> linesBeforeKill(1, 25);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        OstrelIot::Testing::ChildProcess changer({RECORD_TABLE_CHANGER, file.string()}, {}, folder / "changer.err");
        int printed = -1;
        int const before = linesBeforeKill(random);
        for (int i = 0; i < before; ++i) {
            auto const g = generationLine(changer, 30s);
            ASSERT_TRUE(g) << "the changer stopped after " << i << " changes (see " << (folder / "changer.err") << ")";
            printed = *g;
        }
        // The changer logs this line between renaming its table and adding
        // the header columns of the next generation: killed there, it stops
        // inside a change.
        ASSERT_TRUE(changer.waitForLine("data-management: altering table", 30s)) << "the changer did not go on";
        changer.signal(SIGKILL);
        // Lines already in the pipe were printed after their change committed.
        while (auto const g = generationLine(changer, 5s)) printed = *g;
        ASSERT_TRUE(changer.wait(10s)) << "the changer did not end";

        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        std::vector<std::string> tables;
        SQLite::Statement names(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (names.executeStep()) tables.push_back(names.getColumn(0).getString());
        ASSERT_EQ(tables.size(), 1u) << "one record table expected";
        auto const g = generationOfTable(tables.front());
        ASSERT_TRUE(g) << tables.front();
        // Committed changes stay; the one in flight is rolled back, unless
        // it committed just before the kill arrived (its line unprinted).
        EXPECT_GE(*g, printed);
        EXPECT_LE(*g, printed + 1);

        // The table has every column of its generation and nothing of the next.
        std::set<std::string> columns;
        SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
        info.bind(1, tables.front());
        while (info.executeStep()) columns.insert(info.getColumn(0).getString());
        auto const expected = generation(*g);
        for (auto const& column : DmTableCreatorHelper::AllColumns(expected)) {
            EXPECT_TRUE(columns.contains(column.name)) << column.name << " missing in generation " << *g;
        }
        for (auto const& column : columns) {
            if (column.rfind("Temp", 0) == 0) {
                EXPECT_EQ(column, "Temp" + std::to_string(*g));
            }
        }
        EXPECT_FALSE(columns.contains("X" + std::to_string(*g + 1)));

        // The row written at the start moved through every change.
        std::string query = "SELECT Temp" + std::to_string(*g) + ", Run";
        for (int i = 1; i <= *g; ++i) query += ", X" + std::to_string(i);
        SQLite::Statement row(db, query + " FROM " + tables.front());
        ASSERT_TRUE(row.executeStep()) << "the row is lost";
        EXPECT_EQ(row.getColumn(0).getDouble(), 1.5);
        EXPECT_EQ(row.getColumn(1).getInt(), 1);
        for (int i = 1; i <= *g; ++i) {
            EXPECT_FALSE(row.getColumn(i + 1).isNull()) << "X" << i;
            EXPECT_EQ(row.getColumn(i + 1).getDouble(), 0.0) << "X" << i;
        }
    }
}
