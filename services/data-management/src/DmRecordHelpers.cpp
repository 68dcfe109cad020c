/*
 * Creates, updates, renames and deletes rows of a record table and fills the header columns that
 * its kind of header keeps by itself, such as user, time and date texts. The factory picks a
 * helper by the definition's header type; the base class runs the shared steps and calls the
 * kind's hooks in between. An update reads the stored row, merges the new values, converts dates,
 * compares, and only on a difference stamps and writes. The helpers have no fields, so all state
 * travels in the table and the record passed along.
 */
#include "DmRecordHelpers.hpp"

#include "DmRecordHelperHelper.hpp"
#include "RecordTable.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <stdexcept>

namespace OstrelIot::DataManagement {

namespace {

// Positions in the header lists of the kinds.
namespace DefaultPos {
// Zero-based indexes into the kind's header list. They must follow the order of that list: one
// past its end throws std::out_of_range in headerName, but a reordered list would quietly stamp
// the wrong column.
constexpr std::size_t NAME = 1, CREATED_ON = 2, CREATED_BY = 3, CHANGED_ON = 4, CHANGED_BY = 5;
}
namespace OrderPos {
constexpr std::size_t NAME = 1, SETUP_TIME = 7, SPECIFIED_START = 8, EXPECTED_END = 9, ORDER_START = 16, ORDER_END = 17;
}
namespace RecipePos {
constexpr std::size_t NAME = 3, STATUS = 5, CREATED_ON = 6, CREATED_BY = 7, RELEASED_ON = 8, RELEASED_BY = 9,
                      USED_ON = 10, USED_BY = 11, LOCKED_ON = 12, LOCKED_BY = 13, DELETED_ON = 14, DELETED_BY = 15;
}

// Recipe keeps the name at index 3, the other kinds at index 1. DmNoHeaderHelper throws on a
// rename before this is asked.
std::size_t namePosition(DataHeaderType type) {
    return type == DataHeaderType::Recipe ? RecipePos::NAME : DefaultPos::NAME;
}

}  // namespace

std::int32_t IDmRecordHelper::DmCreateRecord(DataManagementDefinition const& definition, std::string const& user,
                                             Record const& header, Record const& tags, SQLite::Database& database) {
    RecordTable table(definition, database);
    // Resolves to the virtual overload, so the kind's own steps run. The tags are copied here
    // because that overload consumes its argument as the new row.
    return DmCreateRecord(table, user, header, tags);
}

void IDmRecordHelper::DmUpdateRecord(DataManagementDefinition const& definition, std::int32_t id,
                                     std::string const& user, Record const& header, Record const& tags,
                                     SQLite::Database& database) {
    RecordTable table(definition, database);
    DmUpdateRecord(table, id, user, header, tags);
}

void IDmRecordHelper::deleteFromDatabase(DataManagementDefinition const& definition, std::int32_t id,
                                         SQLite::Database& database) {
    RecordTable table(definition, database);
    deleteFromDatabase(table, id);
}

void IDmRecordHelper::DmChangeRecordName(DataManagementDefinition const& definition, std::int32_t id,
                                         std::string const& user, std::string const& name, SQLite::Database& database) {
    RecordTable table(definition, database);
    DmChangeRecordName(table, id, user, name);
}

std::string const& DmRecordHelperBase::headerName(std::vector<DmColumnsDef> const& header, std::size_t position) {
    return header.at(position).name;
}

void DmRecordHelperBase::createStamps(std::vector<DmColumnsDef> const&, std::string const&, Record&) const {}
void DmRecordHelperBase::updateStamps(std::vector<DmColumnsDef> const&, std::string const&, Record&) const {}
void DmRecordHelperBase::convertDates(std::vector<DmColumnsDef> const&, Record&) const {}

void DmRecordHelperBase::renameStamps(std::vector<DmColumnsDef> const&, std::string const&, std::string const&,
                                      Record&) const {}

std::int32_t DmRecordHelperBase::DmCreateRecord(RecordTable& table, std::string const& user, Record const& header,
                                                Record tags) {
    // The tag values become the row: one walk in name order beside the tag
    // columns drops what is no column and adds the defaults of the missing
    // ones, without copying a hundred values into a new record. The header
    // entries then replace tag values of the same name.
    Record record = std::move(tags);
    // Both sequences must be sorted by name for one pass to suffice. With tags A, C, X and columns
    // B, C: A is erased, B is inserted before C with its default, C is kept, and X is left for the
    // erase after the loop.
    auto entry = record.begin();
    for (auto const& column : table.userColumnsByName()) {
        while (entry != record.end() && entry->first < column.name) entry = record.erase(entry);
        if (entry != record.end() && entry->first == column.name) {
            ++entry;
        } else {
            // The hint is the first entry behind the new name, so the insert needs no search, and
            // entry stays valid for the next column.
            record.emplace_hint(entry, column.name, DmRecordHelperHelper::DefaultValue(column));
        }
    }
    record.erase(entry, record.end());
    // Runs after the walk, which would otherwise drop header names that are not among the user
    // columns. These names are not checked here.
    for (auto const& [name, value] : header) record.insert_or_assign(name, value);
    // Comes last because the stamps only fill names that are still absent.
    createStamps(table.headerColumns(), user, record);
    return DmRecordHelperHelper::DmCreateRecord(table, record);
}

void DmRecordHelperBase::DmUpdateRecord(RecordTable& table, std::int32_t id, std::string const& user,
                                        Record const& header, Record const& tags) {
    // The untouched copy serves twice: to decide whether anything changed, and to pick the columns
    // to write.
    auto const stored = DmRecordHelperHelper::StoredValues(table, id);
    auto record = stored;
    // For an id without a row the stored record is empty, so the first at() throws
    // std::out_of_range and nothing is written.
    for (auto const& [name, value] : header) record.at(name) = value;
    // Merged after the header, so on an update a tag wins over a header entry of the same name,
    // the reverse of a create.
    for (auto const& [name, value] : tags) record.at(name) = value;
    // Without this, a date sent again as milliseconds would differ from its stored text: 0 has to
    // become the text of 1970-01-01T00:00:00 before the two can be equal.
    convertDates(table.headerColumns(), record);
    // An edit or a save that changes no value changes nothing: no changed
    // time, no user, no checksum. A stamp of its own would tell a reader of
    // the table that the record changed when it did not.
    if (DmRecordHelperHelper::ChangedColumns(table, record, stored).empty()) return;
    updateStamps(table.headerColumns(), user, record);
    // Compares with the row as read before the stamps, so the stamped columns count as changed and
    // are written too.
    DmRecordHelperHelper::DmUpdateRecord(table, id, record, stored);
}

void DmRecordHelperBase::deleteFromDatabase(RecordTable& table, std::int32_t id) {
    auto remove = table.remove();
    // The id is the only parameter of the DELETE. An id without a row deletes nothing and raises
    // no error.
    remove->bind(1, id);
    remove->exec();
}

void DmRecordHelperBase::DmChangeRecordName(RecordTable& table, std::int32_t id, std::string const& user,
                                            std::string const& name) {
    auto const& header = table.headerColumns();
    auto const stored = DmRecordHelperHelper::StoredValues(table, id);
    auto record = stored;
    record.at(headerName(header, namePosition(table.definition().headerType))) = name;
    // Renaming to the present name ends here, without stamps or a write.
    if (DmRecordHelperHelper::ChangedColumns(table, record, stored).empty()) return;
    // Only the default kind overrides this hook; for orders and recipes a rename changes the name
    // without a stamp.
    renameStamps(header, user, name, record);
    DmRecordHelperHelper::DmUpdateRecord(table, id, record, stored);
}

void DmDefaultHelper::createStamps(std::vector<DmColumnsDef> const& header, std::string const& user,
                                   Record& record) const {
    // try_emplace looks at the name alone: an entry given without a value also counts as given and
    // stays empty.
    record.try_emplace(headerName(header, DefaultPos::CREATED_BY), user);
    record.try_emplace(headerName(header, DefaultPos::CREATED_ON), DmRecordHelperHelper::NowText());
}

void DmDefaultHelper::updateStamps(std::vector<DmColumnsDef> const& header, std::string const& user,
                                   Record& record) const {
    record[headerName(header, DefaultPos::CHANGED_BY)] = user;
    record[headerName(header, DefaultPos::CHANGED_ON)] = DmRecordHelperHelper::NowText();
}

// The changed time needs no conversion, since updateStamps overwrites it with a text whenever the
// row is written.
void DmDefaultHelper::convertDates(std::vector<DmColumnsDef> const& header, Record& record) const {
    DmRecordHelperHelper::ConvertDateTimeValueToString(record, headerName(header, DefaultPos::CREATED_ON));
}

void DmDefaultHelper::renameStamps(std::vector<DmColumnsDef> const& header, std::string const& user, std::string const&,
                                   Record& record) const {
    record[headerName(header, DefaultPos::CHANGED_BY)] = user;
    record[headerName(header, DefaultPos::CHANGED_ON)] = DmRecordHelperHelper::NowText();
}

// The only hook this kind overrides: orders get no user or time stamps on create, update or
// rename.
void DmOrderHelper::convertDates(std::vector<DmColumnsDef> const& header, Record& record) const {
    DmRecordHelperHelper::ConvertDateTimeValuesToString(
        record, {headerName(header, OrderPos::SETUP_TIME), headerName(header, OrderPos::SPECIFIED_START),
                 headerName(header, OrderPos::EXPECTED_END), headerName(header, OrderPos::ORDER_START),
                 headerName(header, OrderPos::ORDER_END)});
}

std::pair<std::string, std::string> DmRecipeHelper::ColumnsToChangeByRecipeState(
    std::vector<DmColumnsDef> const& header, Record& record) {
    auto const pair = [&](std::size_t by, std::size_t on) {
        return std::make_pair(headerName(header, by), headerName(header, on));
    };
    auto const& status = record.at(headerName(header, RecipePos::STATUS));
    if (status.hasValue) {
        // Truncated towards zero: 16.9 is status 16.
        auto const number = std::trunc(status.get<double>());
        // The statuses are compared as whole numbers, not as bit flags: 2.7 counts as 2, but 6
        // matches none and falls through to the created pair, as does a status without a value.
        if (number == 2) return pair(RecipePos::RELEASED_BY, RecipePos::RELEASED_ON);
        if (number == 4) return pair(RecipePos::DELETED_BY, RecipePos::DELETED_ON);
        if (number == 8) return pair(RecipePos::LOCKED_BY, RecipePos::LOCKED_ON);
        if (number == 16) return pair(RecipePos::USED_BY, RecipePos::USED_ON);
    }
    return pair(RecipePos::CREATED_BY, RecipePos::CREATED_ON);
}

// The status is not consulted: a recipe created with status 2 gets the created stamps, not the
// released ones.
void DmRecipeHelper::createStamps(std::vector<DmColumnsDef> const& header, std::string const& user,
                                  Record& record) const {
    record.try_emplace(headerName(header, RecipePos::CREATED_BY), user);
    record.try_emplace(headerName(header, RecipePos::CREATED_ON), DmRecordHelperHelper::NowText());
}

void DmRecipeHelper::updateStamps(std::vector<DmColumnsDef> const& header, std::string const& user,
                                  Record& record) const {
    // Goes by the status of the merged row, whether or not this update set it. While a recipe
    // stays at status 2, each update that changes a value renews its released stamps.
    auto const [by, on] = ColumnsToChangeByRecipeState(header, record);
    // CreatedOn and CreatedBy say when and by whom the recipe was first
    // saved: a later save or edit without a status of its own leaves them,
    // and fills them only in a row that has none.
    if (on == headerName(header, RecipePos::CREATED_ON) && record[on].hasValue) return;
    record[on] = DmRecordHelperHelper::NowText();
    record[by] = user;
}

void DmRecipeHelper::convertDates(std::vector<DmColumnsDef> const& header, Record& record) const {
    DmRecordHelperHelper::ConvertDateTimeValuesToString(
        record, {headerName(header, RecipePos::CREATED_ON), headerName(header, RecipePos::RELEASED_ON),
                 headerName(header, RecipePos::USED_ON), headerName(header, RecipePos::LOCKED_ON),
                 headerName(header, RecipePos::DELETED_ON)});
}

// Throws before the table is touched, and the overload taking a definition ends here as well.
void DmNoHeaderHelper::DmChangeRecordName(RecordTable&, std::int32_t, std::string const&, std::string const&) {
    throw std::runtime_error("DmNoHeader type has no mandatory colum 'name'");
}

std::unique_ptr<IDmRecordHelper> DmHelperFactory::GetRecordHelperImplementation(
    DataManagementDefinition const& definition) {
    switch (definition.headerType) {
        case DataHeaderType::Default: return std::make_unique<DmDefaultHelper>();
        case DataHeaderType::Order: return std::make_unique<DmOrderHelper>();
        case DataHeaderType::Recipe: return std::make_unique<DmRecipeHelper>();
        case DataHeaderType::NoHeader: return std::make_unique<DmNoHeaderHelper>();
    }
    // Reached only by a value outside the four kinds. Leaving out a default case lets compilers
    // warn when a new kind is not handled.
    throwIllegalHeaderType(definition.headerType);
}

}  // namespace OstrelIot::DataManagement
