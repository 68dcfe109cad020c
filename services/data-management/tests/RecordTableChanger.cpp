// Changes a record-table definition generation after generation until it is
// killed; prints "generation <g>" after each change has committed. The crash
// test kills it at random moments.
#include "DmRecordHelpers.hpp"
#include "DmTableChecker.hpp"
#include "DmTableCreatorHelper.hpp"
#include "RecordTableGenerations.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>

using namespace OstrelIot::DataManagement;
using namespace OstrelIot::DataManagement::Testing;

namespace {

// Well below SQLite's column limit.
constexpr int LAST_GENERATION = 1000;

std::optional<int> currentGeneration(SQLite::Database& db) {
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (tables.executeStep()) {
        if (auto const g = generationOfTable(tables.getColumn(0).getString())) return g;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: record-table-changer <database file>\n");
        return 2;
    }
    // The checker's log lines go to standard output as bare messages, so the
    // test can pick the moment of its kill by them.
    spdlog::set_pattern("%v");
    try {
        SQLite::Database db(argv[1], SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
        auto g = currentGeneration(db);
        if (!g) {
            DmTableChecker::AdjustDataManagementDefinition(generation(0), std::nullopt, db);
            g = 0;
        }
        auto const d = generation(*g);
        if (db.execAndGet("SELECT count(*) FROM " + OstrelIot::DataManagementHelper::GetTableName(d, 0)).getInt() ==
            0) {
            DmHelperFactory::GetRecordHelperImplementation(d)->DmCreateRecord(
                d, "changer", {}, {{"Temp" + std::to_string(*g), 1.5}, {"Run", true}}, db);
        }
        std::printf("generation %d\n", *g);
        std::fflush(stdout);
        while (*g < LAST_GENERATION) {
            DmTableChecker::AdjustDataManagementDefinition(generation(*g + 1), generation(*g), db);
            ++*g;
            std::printf("generation %d\n", *g);
            std::fflush(stdout);
        }
        std::printf("done\n");
        std::fflush(stdout);
        pause();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "record-table-changer: %s\n", error.what());
        return 1;
    }
    return 0;
}
