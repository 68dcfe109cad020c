#pragma once

#include "ostrel/core/TimePoint.hpp"

#include <SQLiteCpp/Column.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace OstrelIot::AlertNotifier {

// The tables of the alert log, created where missing at every open: the
// alerts (notifications), the values their texts showed (dynamicTexts), and
// the versions of each definition's texts (texts) and data (definitionData).
// A file made by an older version gains what it lacks, nothing else changes.
void createAlertTable(SQLite::Database& database);
void createTextsTable(SQLite::Database& database);
void createDynamicTextsTable(SQLite::Database& database);
void createDefinitionDataTable(SQLite::Database& database);
// All four, in that order.
void createAlertTables(SQLite::Database& database);

// How the log stores its values: times as milliseconds since the epoch,
// numbers and ids as SQLite's signed 64-bit integers.
inline std::int64_t toDb(TimePoint time) { return time.time_since_epoch().count(); }
inline TimePoint fromDb(std::int64_t milliseconds) { return TimePoint{std::chrono::milliseconds{milliseconds}}; }
inline std::int64_t toDb(std::uint64_t number) { return static_cast<std::int64_t>(number); }
inline std::string textOrEmpty(SQLite::Column const& column) {
    return column.isNull() ? std::string{} : column.getString();
}

}  // namespace OstrelIot::AlertNotifier
