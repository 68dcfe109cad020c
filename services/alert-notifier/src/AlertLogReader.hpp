#pragma once

#include "IAlertDAO.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace OstrelIot::AlertNotifier {

// Reads alerts back from the log, each with the texts, type and groups that
// were valid when it was raised and the values its texts showed then.
class AlertLogReader {
public:
    explicit AlertLogReader(SQLite::Database& database) : database(database) {}

    // Every logged alert, newest first.
    std::vector<AlertEntry> getAll();
    // As IAlertDAO::walkNewestFirst.
    void walkNewestFirst(OpenAlertKinds const& open, std::function<AlertWalk(AlertEntry&)> const& visit);
    std::optional<AlertEntry> getAlertById(std::uint64_t id);
    std::optional<std::uint64_t> definitionNumberOf(std::uint64_t id);
    // The alerts of the ids that are logged, in the ids' order.
    std::vector<AlertEntry> readBack(std::vector<std::uint64_t> const& ids);

private:
    // One entry per alert of the query's rows, by id.
    static std::vector<AlertEntry> executeGetAllStatement(SQLite::Statement& statement);
    static void readAlertFromStatement(SQLite::Statement& statement, Alert& alert);
    static void readTextsFromStatement(SQLite::Statement& statement, AlertEntry& entry);

    SQLite::Database& database;
};

}  // namespace OstrelIot::AlertNotifier
