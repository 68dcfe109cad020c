#pragma once

#include <cstdint>
#include <string>

namespace OstrelIot::DataManagement {

// The SQL dialects the column clauses can be written for. Only SQLite is
// ever selected: the record tables live in the project's SQLite database.
// The other dialects share the tables of types and identifier patterns and
// are kept as text producers only.
enum class SqlDialects : std::int32_t {
    Dialect0 = 0,
    Dialect1 = 1,
    Dialect2 = 2,
    Dialect3 = 3,
    Dialect4 = 4,
    Dialect5 = 5,
    Dialect6 = 6,
    SQLite = 7,
    Dialect8 = 8,
    Dialect9 = 9,
    Dialect10 = 10,
};

// Column clauses and ALTER TABLE prefixes. Names are put into the dialect's
// identifier pattern unchanged: callers hand in only validated identifiers
// (SqlIdentifier.hpp).
namespace DbDialect {

// The identifier pattern, one "{}" for the name. Throws std::logic_error
// "Bracket: unexpected SqlDialect" for a value above 10; every operation
// below asks for it first.
std::string Bracket(SqlDialects dialect);

std::string CreateBoolColumnStatement(std::string const& name, SqlDialects dialect);
std::string CreateIntColumnStatement(std::string const& name, SqlDialects dialect);
std::string CreateFloatColumnStatement(std::string const& name, SqlDialects dialect);
std::string CreateDatetimeColumnStatement(std::string const& name, SqlDialects dialect);
// By type word ("bool", "integer", "float", "string", "datetime", "binary",
// compared exactly); length is not used by any dialect's clause.
std::string CreateColumnStatement(std::string const& name, std::string const& colType, std::int32_t length,
                                  SqlDialects dialect);
// Only the SQLite dialect has a primary-key clause; the others throw
// std::logic_error, since nothing could check what they would need.
std::string CreatePrimaryKeyStatement(std::string const& name, SqlDialects dialect);
// "ALTER TABLE <quoted table> " (with a schema for dialect 8, empty for 1 and 10).
std::string GetAlterTableStatement(std::string const& table, SqlDialects dialect);

}  // namespace DbDialect

}  // namespace OstrelIot::DataManagement
