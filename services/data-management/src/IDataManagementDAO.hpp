#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"
#include "ostrel/core/DmItem.hpp"
#include "ostrel/core/TagValue.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelIot::DataManagement {

// A save or an edit refused for want of room: the database reached its size
// limit, or the disk would be left with less than its reserve. Nothing of
// the change is stored; the text says which bound it met.
class NoRoomForRecords : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The rows of an edit in a record grid: the record's name, the values of the
// columns it sets.
using EditedRows = std::vector<std::pair<std::string, std::map<std::string, TagValue>>>;

// An edit of many rows in one transaction, applied a turn at a time, so that
// the loop serves other work between its turns. The transaction stays open
// from the first turn until every row is applied and committed: nothing of
// the edit is seen by another connection before that, and an edit that
// fails or is let go before it has committed leaves every row as it was.
// While it is open, no other change may run on the same connection.
class RecordsEdit {
public:
    virtual ~RecordsEdit() = default;
    // Applies rows until `turn` is spent (one row at least). Once the last
    // row is applied the edit is committed and the changed records are
    // returned, one per row; empty when a row names no record (then nothing
    // is stored). Throws what updateRecords throws, with nothing stored.
    virtual std::optional<std::vector<DmItem>> applyFor(std::chrono::steady_clock::duration turn) = 0;
};

// The stored record-table definitions and every record operation; used by
// the record-table manager on the service thread only.
class IDataManagementDAO {
public:
    // The store's own tables, beside the record tables.
    static constexpr char const* DEFINITIONS_TABLE = "DataManagementConfig";
    static constexpr char const* DEFINITION_TAGS_TABLE = "DataManagementTagsConfig";

    virtual ~IDataManagementDAO() = default;

    // Calls done once the changes made so far are on the disk (false when
    // they could not be synced), off the caller's thread or at once: a
    // change is committed without a sync, and one answered as stored is
    // answered through this, so that the loop never waits for a flush.
    virtual void whenSynced(std::function<void(bool synced)> done) { done(true); }

    // Compares with the stored definitions and, when they differ, adjusts
    // the record tables and stores what the tables now follow. Returns what
    // they follow, in the order handed in: a definition whose change was
    // refused is replaced by the stored one (the table keeps its columns),
    // a refused new one is left out. Record operations must use these, or a
    // refused swap of two column names would save and load the values of
    // one tag through the column of the other.
    virtual std::vector<DataManagementDefinition> setDataManagementDefinitions(
        std::vector<DataManagementDefinition> const& definitions) = 0;
    virtual void storeDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) = 0;
    virtual void insertDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) = 0;
    virtual void insertDataManagementDefinitionDetails(std::vector<DataManagementDefinition> const& definitions) = 0;
    virtual void updateDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) = 0;
    virtual void deleteDataManagementDefinitions(std::vector<std::string> const& ids) = 0;
    virtual void deleteDataManagementDefinitionDetails(std::vector<std::string> const& ids) = 0;
    virtual std::vector<DataManagementDefinition> getStoredDataManagementDefinitions() = 0;
    virtual std::vector<LoggedTag> getDataManagementDefinitionDetails(std::string const& id) = 0;
    virtual bool tableExists(std::string const& name) = 0;

    // Saves the values under the name, by column (the tag value store's
    // current ones when none are given): a new record (change type 0) or the
    // existing one of that name (1). Throws NoRoomForRecords when there is
    // no room for it; so does updateRecords. A deletion always has room.
    virtual DmItem writeToDatabase(DataManagementDefinition const& definition, std::string const& name,
                                   std::string const& user,
                                   std::optional<std::map<std::string, TagValue>> values = std::nullopt) = 0;
    // Edits the records named (record name, column values) in one
    // transaction: a row the table refuses (a value its column cannot hold)
    // throws and leaves every row as it was. A name without record stores
    // nothing and gives no records. The changed records.
    std::vector<DmItem> updateRecords(DataManagementDefinition const& definition, EditedRows rows,
                                      std::string const& user) {
        return *beginUpdateRecords(definition, std::move(rows), user)
                    ->applyFor(std::chrono::steady_clock::duration::max());
    }
    // The same a turn at a time: a refusal known before any row is applied
    // (no room on the disk) throws here already.
    virtual std::unique_ptr<RecordsEdit> beginUpdateRecords(DataManagementDefinition const& definition, EditedRows rows,
                                                            std::string const& user) = 0;
    // The row id of the deleted record, nothing when there was none.
    virtual std::optional<std::int32_t> deleteFromDatabase(DataManagementDefinition const& definition,
                                                           std::string const& name) = 0;
    // The reads below see what is committed: while an edit is open they
    // read the records as they were before it.
    virtual std::vector<DmItem> getAllDmItems(DataManagementDefinition const& definition) = 0;
    // What the record grids are handed of the tables: their newest records
    // that hold together at most `byteBound` as the grids count them
    // (recordGridBytes). The tables take turns, the one that took the fewest
    // bytes next, so that one of large records cannot crowd the others out;
    // each gives its records newest first and ends with its first one that
    // would pass the bound. Listed oldest first, the order in which the
    // grids take a list as used. Only what is listed is read into memory; a
    // table that cannot be read is left out with a line.
    virtual std::vector<DmItem> newestDmItems(std::vector<DataManagementDefinition> const& definitions,
                                              std::size_t byteBound) = 0;
    virtual DmItem getDmItem(DataManagementDefinition const& definition, std::int32_t id) = 0;
    virtual std::optional<DmItem> getDmItem(DataManagementDefinition const& definition, std::string const& name) = 0;
};

}  // namespace OstrelIot::DataManagement
