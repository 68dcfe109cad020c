#include "SqlIdentifier.hpp"

#include "DmTableCreatorHelper.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <map>

namespace OstrelIot::DataManagement {

namespace {

bool plainCharacters(std::string_view name) {
    if (name.empty()) return false;
    auto const first = static_cast<unsigned char>(name.front());
    if (!(std::isalpha(first) || first == '_')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto const u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u)) || u == '_';
    });
}

// Many SQLite keywords are accepted as names where a name is expected; which
// ones depends on the grammar's position. Rather than keep a list that can
// drift from the library, a keyword is tried on an in-memory database in
// every position the record statements use it. Keywords are rare as names,
// so the cost stays off the common path.
bool keywordAcceptedAsName(std::string_view name) {
    auto const n = std::string(name);
    try {
        SQLite::Database probe(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        probe.exec(
            fmt::format("CREATE TABLE {0}({0} INTEGER PRIMARY KEY AUTOINCREMENT ,\nx TEXT NULL);"
                        "ALTER TABLE {0} ADD y REAL NULL;"
                        "CREATE TABLE t(x TEXT NULL);"
                        "ALTER TABLE t ADD {0} REAL NULL;"
                        "UPDATE t SET {0} = 0 WHERE {0} IS NULL;"
                        "ALTER TABLE t RENAME {0} TO z;"
                        "ALTER TABLE t RENAME z TO {0};"
                        "ALTER TABLE {0} RENAME TO w;"
                        "ALTER TABLE w RENAME TO {0};"
                        "INSERT INTO {0} (x, y) VALUES (?, ?);"
                        "UPDATE {0} SET x = ? WHERE {0} = 1;"
                        "SELECT {0}, x FROM {0} WHERE {0} = 1;"
                        "SELECT {0}, x FROM t WHERE {0} = 1;"
                        "DELETE FROM {0} WHERE {0} = 1;",
                        n));
        return true;
    } catch (SQLite::Exception const&) {
        return false;
    }
}

bool reservedTableName(std::string_view name) {
    constexpr std::string_view prefix = "sqlite_";
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool isPlainSqlIdentifier(std::string_view name) {
    if (!plainCharacters(name)) return false;
    // SQLite keeps names beginning with "sqlite_" for itself.
    if (reservedTableName(name)) return false;
    if (sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) == 0) return true;
    // Keywords such as "Temp" are common column names and every record
    // statement checks its names: each keyword is probed once per process.
    // The cache holds keywords only, so it stays as small as SQLite's list.
    std::string upper(name);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static std::mutex mutex;
    static std::map<std::string, bool, std::less<>> accepted;
    std::lock_guard lock(mutex);
    auto const known = accepted.find(upper);
    if (known != accepted.end()) return known->second;
    bool const result = keywordAcceptedAsName(upper);
    accepted.emplace(std::move(upper), result);
    return result;
}

std::optional<std::string> firstInvalidIdentifier(DataManagementDefinition const& definition) {
    auto const table = DataManagementHelper::GetTableName(definition, 0);
    if (!isPlainSqlIdentifier(table)) return table;
    for (auto const& tag : definition.tags) {
        if (!isPlainSqlIdentifier(tag.dbColumName)) return tag.dbColumName;
    }
    return std::nullopt;
}

InvalidIdentifier::InvalidIdentifier(std::string const& name)
    : std::invalid_argument(fmt::format("'{}' is not a plain SQL identifier", name)), identifier(name) {}

std::string const& checkedIdentifier(std::string const& name) {
    if (!isPlainSqlIdentifier(name)) throw InvalidIdentifier(name);
    return name;
}

}  // namespace OstrelIot::DataManagement
