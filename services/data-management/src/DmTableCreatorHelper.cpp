/*
 * Turns a definition into the table name and SQL text used to create and read its record table.
 * Header columns come first and tag columns follow in the definition's order, both in the CREATE
 * TABLE text and in the SELECT list, and rows are later read back by that position. The functions
 * hold no state; the one that touches the database is PrepareSelect, which compiles the text that
 * SelectStatement builds and binds its parameter.
 */
#include "DmTableCreatorHelper.hpp"

#include "DbDialect.hpp"
#include "DmTableChecker.hpp"
#include "SqlIdentifier.hpp"

#include "ostrel/core/TagHelper.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <stdexcept>

namespace OstrelIot {

// The plain name, unquoted, so that it can also be bound as a value, as the table checker does
// when it looks in sqlite_master. For the name "Press", a Default definition gives "DmPress" for
// part 0 and "DmPress_part2" for part 2, while NoHeader gives "Press" and "Press_part2". A change
// to or from NoHeader therefore changes the table name even when the definition's name stays.
std::string DataManagementHelper::GetTableName(DataManagementDefinition const& definition, std::int32_t part) {
    auto const suffix = part > 0 ? fmt::format("_part{}", part) : std::string{};
    if (definition.headerType == DataHeaderType::NoHeader) return definition.name + suffix;
    return "Dm" + definition.name + suffix;
}

namespace DataManagement {

namespace {
constexpr auto SQLITE = SqlDialects::SQLite;
constexpr char const* SEPARATOR = " ,\n";
}  // namespace

std::string DmTableCreatorHelper::QuotedTableName(DataManagementDefinition const& definition) {
    return quotedTableName(DataManagementHelper::GetTableName(definition, 0));
}

std::vector<DmColumnsDef> DmTableCreatorHelper::HeaderColumns(DataManagementDefinition const& definition) {
    return DmTableChecker::GetTableCreatorImplementation(definition)->HeaderColumns();
}

// The type follows from the tag id, not from the column name. FetchRow compares these same strings
// to choose a conversion, and a spelling it doesn't know is read as text.
std::string DmTableCreatorHelper::UserDefinedDataType(LoggedTag const& tag) {
    auto const type = TagHelper::getTagType(tag.tagId);
    switch (type) {
        case TagType::Numeric: return "float";
        case TagType::String: return "string";
        case TagType::Boolean: return "bool";
    }
    throw std::logic_error(fmt::format("UserDefinedDataType: Illegal tagType {} for tag {}",
                                       static_cast<std::int32_t>(type), tag.dbColumName));
}

std::vector<DmColumnsDef> DmTableCreatorHelper::UserDefinedColumns(DataManagementDefinition const& definition) {
    std::vector<DmColumnsDef> columns;
    columns.reserve(definition.tags.size());
    // Length 0 matches what UserDefinedDataDefinition passes when the column is created.
    for (auto const& tag : definition.tags) columns.push_back({tag.dbColumName, UserDefinedDataType(tag), 0});
    return columns;
}

std::vector<DmColumnsDef> DmTableCreatorHelper::AllColumns(DataManagementDefinition const& definition) {
    auto columns = HeaderColumns(definition);
    auto tags = UserDefinedColumns(definition);
    columns.insert(columns.end(), tags.begin(), tags.end());
    return columns;
}

std::string DmTableCreatorHelper::UserDefinedDataDefinition(LoggedTag const& tag) {
    return DbDialect::CreateColumnStatement(quotedIdentifier(tag.dbColumName), UserDefinedDataType(tag), 0, SQLITE);
}

// Without tags the text stays empty, which ColumnDefinition relies on to leave out its separator.
std::string DmTableCreatorHelper::UserDefinedDataDefinition(DataManagementDefinition const& definition) {
    std::string text;
    for (auto const& tag : definition.tags) {
        if (!text.empty()) text += SEPARATOR;
        text += UserDefinedDataDefinition(tag);
    }
    return text;
}

std::string DmTableCreatorHelper::HeaderColumnDefinition(DataManagementDefinition const& /*definition*/,
                                                         std::vector<DmColumnsDef> const& headerColumns) {
    std::string text;
    for (std::size_t i = 0; i < headerColumns.size(); ++i) {
        auto const& column = headerColumns[i];
        if (i == 0) {
            // The first header column becomes the primary key whatever its colType and length say,
            // so the order of the list matters.
            text += DbDialect::CreatePrimaryKeyStatement(quotedIdentifier(column.name), SQLITE);
        } else {
            text += SEPARATOR;
            text +=
                DbDialect::CreateColumnStatement(quotedIdentifier(column.name), column.colType, column.length, SQLITE);
        }
    }
    return text;
}

std::string DmTableCreatorHelper::ColumnDefinition(DataManagementDefinition const& definition,
                                                   std::vector<DmColumnsDef> const& headerColumns) {
    auto const header = HeaderColumnDefinition(definition, headerColumns);
    auto const tags = UserDefinedDataDefinition(definition);
    // A separator next to an empty side would leave a stray comma, which SQLite rejects as a
    // syntax error.
    if (header.empty() || tags.empty()) return header + tags;
    return header + SEPARATOR + tags;
}

// Empty because the key is already declared with the first header column; a second primary key
// clause would make the CREATE TABLE fail.
std::string DmTableCreatorHelper::FullPrimaryKeyStatement(DataManagementDefinition const& /*definition*/) { return {}; }

// If the table exists, the statement succeeds and leaves its columns as they are, even when they
// differ from the definition.
std::string DmTableCreatorHelper::CreateTableStatement(DataManagementDefinition const& definition) {
    return fmt::format("CREATE TABLE IF NOT EXISTS {}", QuotedTableName(definition));
}

std::string DmTableCreatorHelper::CompleteCreateTableStatement(DataManagementDefinition const& definition,
                                                               std::vector<DmColumnsDef> const& headerColumns) {
    return CreateTableStatement(definition) + "(\n" + ColumnDefinition(definition, headerColumns) +
           FullPrimaryKeyStatement(definition) + ")";
}

std::string DmTableCreatorHelper::SelectStatement(DataManagementDefinition const& definition,
                                                  std::optional<std::int32_t> id,
                                                  std::optional<std::string> const& name) {
    std::string text;
    for (auto const& column : AllColumns(definition)) {
        text += text.empty() ? "SELECT " : ", ";
        text += quotedIdentifier(column.name);
    }
    text += " FROM " + QuotedTableName(definition);
    if (id) {
        // Either filter has exactly one placeholder, so its index is 1 in both cases.
        text += " WHERE Id = ?";
    } else if (name) {
        text += " WHERE Name = ?";
    }
    return text;
}

std::string DmTableCreatorHelper::SelectNewestFirstStatement(DataManagementDefinition const& definition) {
    return SelectStatement(definition, std::nullopt, std::nullopt) + " ORDER BY Id DESC";
}

// Tests id before name just as SelectStatement does. With id 7 and name "A" the text holds only
// "Id = ?", and 7 is bound; in another order the name would be compared with the row id. The
// statement is returned bound but not yet stepped, and the database must outlive it.
SQLite::Statement DmTableCreatorHelper::PrepareSelect(DataManagementDefinition const& definition,
                                                      std::optional<std::int32_t> id,
                                                      std::optional<std::string> const& name,
                                                      SQLite::Database& database) {
    SQLite::Statement statement(database, SelectStatement(definition, id, name));
    if (id) {
        statement.bind(1, *id);
    } else if (name) {
        statement.bind(1, *name);
    }
    return statement;
}

}  // namespace DataManagement
}  // namespace OstrelIot
