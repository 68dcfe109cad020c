#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace OstrelIot::DataManagement::Testing {

inline DataManagementDefinition definition(std::string id, std::string name, DataHeaderType kind,
                                           std::vector<LoggedTag> tags, bool checksum = false) {
    DataManagementDefinition d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.headerType = kind;
    d.checksum = checksum;
    d.fdaConform = false;
    d.tags = std::move(tags);
    return d;
}

// What the sqlite3 tool prints for a statement on a database file; the test
// fails when the tool is missing or refuses the statement.
inline std::string runSqlite3(std::filesystem::path const& file, std::string const& sql) {
    using OstrelIot::Testing::runCommand;
    using OstrelIot::Testing::shellQuote;
    auto const result = runCommand("sqlite3 -bail " + shellQuote(file.string()) + " " + shellQuote(sql) + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << "sqlite3 (is it installed?) refused: " << sql << "\n" << result.output;
    auto output = result.output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

inline std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

// The table's column names as the sqlite3 tool reports them.
inline std::vector<std::string> columnNames(std::filesystem::path const& file, std::string const& table) {
    return lines(runSqlite3(file, "select name from pragma_table_info('" + table + "')"));
}

inline std::vector<std::string> tableNames(std::filesystem::path const& file) {
    return lines(runSqlite3(file,
                            "select name from sqlite_master where type = 'table' and name not like 'sqlite_%' "
                            "order by name"));
}

// A record database file of its own, open for the code under test.
struct RecordDatabase {
    OstrelIot::Testing::TempDirectory folder;
    std::filesystem::path file = folder / "data-management.db";
    SQLite::Database db{file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
};

}  // namespace OstrelIot::DataManagement::Testing
