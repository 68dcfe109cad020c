/*
 * Builds SQL text fragments from one constant table of identifier patterns and type words, a row
 * per dialect; nothing here touches a database or keeps state. Each public call goes through
 * typesOf, which turns the dialect into its row or throws. The column functions then pass the
 * row's type word to clause, which has quoted put the name into the pattern. Callers join the
 * returned fragments into whole statements.
 */
#include "DbDialect.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace OstrelIot::DataManagement::DbDialect {

namespace {

struct DialectTypes {
    char const* identifier;
    char const* boolType;
    char const* intType;
    char const* floatType;
    char const* datetimeType;
};

// Indexed by the dialect's value.
constexpr std::array<DialectTypes, 11> DIALECTS{{
    {"[{}]", "BIT", "INTEGER", "FLOAT", "DATETIME"},
    {"[{}]", "BIT", "INT", "FLOAT", "DATETIME"},
    {"{}", "Logical", "INT", "FLOAT", "DATETIME"},
    {"`{}`", "BIT", "INTEGER", "FLOAT", "DATETIME"},
    {"`{}`", "BIT", "INTEGER", "FLOAT", "DATETIME"},
    {"{}", "Number(1, 0)", "INTEGER", "FLOAT", "DATE"},
    {"{}", "BOOLEAN", "INTEGER", "FLOAT", "TIMESTAMP"},
    {"{}", "INTEGER", "INTEGER", "REAL", "DATETIME"},
    {"[{}]", "[bit]", "[int]", "[float]", "[datetime]"},
    {"\"{}\"", "BIT", "INTEGER", "FLOAT", "DATETIME"},
    {"[{}]", "BIT", "INT", "FLOAT", "DATETIME"},
}};

// The enum has a fixed underlying type, so a cast can produce values without a row, such as -1 or
// 11; both ends are checked before indexing. The reference stays valid for the whole run, since
// the table is static.
DialectTypes const& typesOf(SqlDialects dialect) {
    auto const index = static_cast<std::int32_t>(dialect);
    if (index < 0 || index >= static_cast<std::int32_t>(DIALECTS.size())) {
        throw std::logic_error("Bracket: unexpected SqlDialect");
    }
    return DIALECTS[static_cast<std::size_t>(index)];
}

// The pattern is known only at run time, hence fmt::runtime: a malformed one would throw here
// instead of failing the build. With `[{}]` the name T1 becomes [T1]; SQLite's pattern leaves it
// bare.
std::string quoted(std::string const& name, SqlDialects dialect) {
    return fmt::format(fmt::runtime(Bracket(dialect)), name);
}

// For SQLite, "Speed" with REAL gives "Speed REAL NULL", so a row may leave the column without a
// value.
std::string clause(std::string const& name, char const* sqlType, SqlDialects dialect) {
    return fmt::format("{} {} NULL", quoted(name, dialect), sqlType);
}

}  // namespace

std::string Bracket(SqlDialects dialect) { return typesOf(dialect).identifier; }

std::string CreateBoolColumnStatement(std::string const& name, SqlDialects dialect) {
    return clause(name, typesOf(dialect).boolType, dialect);
}

std::string CreateIntColumnStatement(std::string const& name, SqlDialects dialect) {
    return clause(name, typesOf(dialect).intType, dialect);
}

std::string CreateFloatColumnStatement(std::string const& name, SqlDialects dialect) {
    return clause(name, typesOf(dialect).floatType, dialect);
}

std::string CreateDatetimeColumnStatement(std::string const& name, SqlDialects dialect) {
    return clause(name, typesOf(dialect).datetimeType, dialect);
}

std::string CreateColumnStatement(std::string const& name, std::string const& colType, std::int32_t /*length*/,
                                  SqlDialects dialect) {
    // Checked first so that a bad dialect is reported ahead of an unknown type word.
    typesOf(dialect);
    if (colType == "bool") return CreateBoolColumnStatement(name, dialect);
    if (colType == "integer") return CreateIntColumnStatement(name, dialect);
    if (colType == "float") return CreateFloatColumnStatement(name, dialect);
    // TEXT and BLOB are written for every dialect, so the table has no entry for them.
    if (colType == "string") return clause(name, "TEXT", dialect);
    if (colType == "datetime") return CreateDatetimeColumnStatement(name, dialect);
    if (colType == "binary") return clause(name, "BLOB", dialect);
    throw std::logic_error(fmt::format("CreateColumnStatement: unexpected colType '{}' for '{}'", colType, name));
}

std::string CreatePrimaryKeyStatement(std::string const& name, SqlDialects dialect) {
    typesOf(dialect);
    if (dialect != SqlDialects::SQLite) {
        throw std::logic_error("CreatePrimaryKeyStatement: only the SQLite dialect has a primary-key clause");
    }
    return quoted(name, dialect) + " INTEGER PRIMARY KEY AUTOINCREMENT";
}

// The trailing space lets the caller append the rest directly; an empty result means there is no
// prefix to append to.
std::string GetAlterTableStatement(std::string const& table, SqlDialects dialect) {
    typesOf(dialect);
    switch (dialect) {
        case SqlDialects::Dialect1:
        case SqlDialects::Dialect10: return {};
        case SqlDialects::Dialect8:
            return fmt::format("ALTER TABLE {}.{} ", quoted("dbo", dialect), quoted(table, dialect));
        default: return fmt::format("ALTER TABLE {} ", quoted(table, dialect));
    }
}

}  // namespace OstrelIot::DataManagement::DbDialect
