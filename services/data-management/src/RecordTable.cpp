#include "RecordTable.hpp"

#include "DmRecordHelperHelper.hpp"
#include "DmTableCreatorHelper.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace OstrelIot::DataManagement {

namespace {

std::vector<DmColumnsDef> sortedByName(std::vector<DmColumnsDef> columns) {
    std::stable_sort(columns.begin(), columns.end(),
                     [](DmColumnsDef const& a, DmColumnsDef const& b) { return a.name < b.name; });
    return columns;
}

}  // namespace

RecordTable::RecordTable(DataManagementDefinition definition, SQLite::Database& database)
    : definition_(std::move(definition)),
      database_(database),
      headerColumns_(DmTableCreatorHelper::HeaderColumns(definition_)),
      allColumns_(DmTableCreatorHelper::AllColumns(definition_)),
      userColumnsByName_(sortedByName(DmTableCreatorHelper::UserDefinedColumns(definition_))),
      insertedByName_(DmRecordHelperHelper::InsertedColumnsByName(definition_, allColumns_)),
      fetchOrder_(IDmTableCreator::FetchOrder(allColumns_)) {}

RecordTable::Use::Use(SQLite::Statement& statement_) : statement(statement_) {}

RecordTable::Use::~Use() { statement.tryReset(); }

RecordTable::Use RecordTable::use(std::optional<SQLite::Statement>& statement,
                                  std::string (*text)(RecordTable const&)) {
    if (!statement) statement.emplace(database_, text(*this));
    return Use(*statement);
}

RecordTable::Use RecordTable::insert() {
    return use(insert_, [](RecordTable const& table) {
        return DmRecordHelperHelper::CreateInsertStatement(table.definition());
    });
}

RecordTable::Use RecordTable::update() {
    return use(update_, [](RecordTable const& table) {
        return DmRecordHelperHelper::CreateUpdateStatement(table.definition());
    });
}

RecordTable::Use RecordTable::remove() {
    return use(remove_, [](RecordTable const& table) {
        return DmRecordHelperHelper::CreateDeleteStatement(table.definition());
    });
}

RecordTable::Use RecordTable::selectById() {
    return use(selectById_, [](RecordTable const& table) {
        return DmTableCreatorHelper::SelectStatement(table.definition(), 0, std::nullopt);
    });
}

RecordTable::Use RecordTable::selectByName() {
    return use(selectByName_, [](RecordTable const& table) {
        return DmTableCreatorHelper::SelectStatement(table.definition(), std::nullopt, std::string{});
    });
}

RecordTable::Use RecordTable::selectIdByName() {
    return use(selectIdByName_, [](RecordTable const& table) {
        return fmt::format("SELECT Id FROM {} WHERE Name = ?",
                           DmTableCreatorHelper::CheckedTableName(table.definition()));
    });
}

DmItem RecordTable::fetch(SQLite::Statement& statement) const {
    return IDmTableCreator::FetchRow(statement, definition_.id, fetchOrder_);
}

}  // namespace OstrelIot::DataManagement
