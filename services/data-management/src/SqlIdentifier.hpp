#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace OstrelIot::DataManagement {

// Record-table and column names come from project files and go into the
// statement texts unquoted, so each must be a plain identifier: a letter or
// "_", then letters, digits and "_", and no keyword that SQLite refuses in
// the places these statements put it ("Temp" or "Key" are fine, "Order" or
// "Select" are not). Anything else could change what a statement does.
bool isPlainSqlIdentifier(std::string_view name);

// The first name of the definition's table (its table name, then its tag
// columns) that is not a plain identifier; nothing when all are.
std::optional<std::string> firstInvalidIdentifier(DataManagementDefinition const& definition);

// Thrown by every statement builder of the record tables for a name that is
// not a plain identifier, before any text reaches the database.
class InvalidIdentifier : public std::invalid_argument {
public:
    explicit InvalidIdentifier(std::string const& name);
    std::string const& name() const { return identifier; }

private:
    std::string identifier;
};

// The name itself, or InvalidIdentifier.
std::string const& checkedIdentifier(std::string const& name);

}  // namespace OstrelIot::DataManagement
