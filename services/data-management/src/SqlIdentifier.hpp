#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace OstrelIot::DataManagement {

// Record-table and column names come from project files and go into the
// statement texts between double quotes, so any name SQLite takes as a quoted
// identifier works, "Größe" and keywords such as "Order" included. Refused is
// only what could break the quoting or the texts around it: an empty name, a
// double quote, a control character (a zero byte ends the statement, a line
// break the log line), and text that is not UTF-8. This is the one check of
// these names; every statement builder asks it through quotedIdentifier.
bool isSqlName(std::string_view name);

// A table name also must not begin with "sqlite_" (in any case): SQLite keeps
// those names for itself.
bool isSqlTableName(std::string_view name);

// The first name of the definition's table (its table name, then its tag
// columns) that the checks above refuse; nothing when all are accepted.
std::optional<std::string> firstInvalidIdentifier(DataManagementDefinition const& definition);

// Thrown by every statement builder of the record tables for a refused name,
// before any text reaches the database.
class InvalidIdentifier : public std::invalid_argument {
public:
    explicit InvalidIdentifier(std::string const& name);
    std::string const& name() const { return identifier; }

private:
    std::string identifier;
};

// The column name between double quotes, or InvalidIdentifier.
std::string quotedIdentifier(std::string_view name);
// The table name between double quotes, or InvalidIdentifier.
std::string quotedTableName(std::string_view name);

// A name of our own between double quotes, a double quote in it doubled: for
// the names the record layer makes itself (the record name index, the
// temporary name of a column swap), which hold a double quote on purpose so
// that no project name can ever be the same.
std::string quotedOwnName(std::string_view name);

}  // namespace OstrelIot::DataManagement
