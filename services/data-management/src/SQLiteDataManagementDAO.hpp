#pragma once

#include "IDataManagementDAO.hpp"
#include "RecordTable.hpp"
#include "TagValueStore.hpp"

#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace OstrelIot {
class WalCheckpointer;
}  // namespace OstrelIot

namespace OstrelIot::DataManagement {

// The project's "data-management" database: the stored definitions in
// DataManagementConfig and DataManagementTagsConfig, the record tables, and
// every record operation. Every id, name and value is a bound parameter.
class SQLiteDataManagementDAO final : public IDataManagementDAO {
public:
    // Opens or creates the database and its definition tables: throws
    // NoProjectException without a project, and "Couldn't create or open
    // database {}. {}" when the file or the tables cannot be made.
    //
    // The records take at most `maxDatabaseBytes` of the file: a save or an
    // edit that would grow it past that is refused (NoRoomForRecords), and
    // so is one that would leave the disk with less than FREE_SPACE_RESERVE
    // free. A new record is refused already once the records fill all but
    // the last REWRITE_SHARE-th of the limit: SQLite writes a record saved
    // again or edited anew before it frees the old copy, so that share
    // keeps such changes going at the limit. Room deleted records left is
    // taken again. Definition changes come with the project and are not
    // held to it.
    using Available = std::function<std::uint64_t()>;
    static constexpr std::uint64_t DEFAULT_MAX_DATABASE_BYTES = 256 * 1024 * 1024;
    static constexpr std::uint64_t REWRITE_SHARE = 8;
    // `available`: the disk's free bytes; without it, what the file system
    // holding the database says.
    SQLiteDataManagementDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider,
                            std::shared_ptr<TagValueStore> tagValueStore,
                            std::uint64_t maxDatabaseBytes = DEFAULT_MAX_DATABASE_BYTES, Available available = {});
    ~SQLiteDataManagementDAO() override;
    SQLiteDataManagementDAO(SQLiteDataManagementDAO const&) = delete;
    SQLiteDataManagementDAO& operator=(SQLiteDataManagementDAO const&) = delete;

    void whenSynced(std::function<void(bool synced)> done) override;

    std::vector<DataManagementDefinition> setDataManagementDefinitions(
        std::vector<DataManagementDefinition> const& definitions) override;
    void storeDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void insertDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void insertDataManagementDefinitionDetails(std::vector<DataManagementDefinition> const& definitions) override;
    void updateDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void deleteDataManagementDefinitions(std::vector<std::string> const& ids) override;
    void deleteDataManagementDefinitionDetails(std::vector<std::string> const& ids) override;
    std::vector<DataManagementDefinition> getStoredDataManagementDefinitions() override;
    std::vector<LoggedTag> getDataManagementDefinitionDetails(std::string const& id) override;
    bool tableExists(std::string const& name) override;

    DmItem writeToDatabase(DataManagementDefinition const& definition, std::string const& name, std::string const& user,
                           std::optional<std::map<std::string, TagValue>> values = std::nullopt) override;
    std::unique_ptr<RecordsEdit> beginUpdateRecords(DataManagementDefinition const& definition, EditedRows rows,
                                                    std::string const& user) override;
    std::optional<std::int32_t> deleteFromDatabase(DataManagementDefinition const& definition,
                                                   std::string const& name) override;
    std::vector<DmItem> getAllDmItems(DataManagementDefinition const& definition) override;
    std::vector<DmItem> newestDmItems(std::vector<DataManagementDefinition> const& definitions,
                                      std::size_t byteBound) override;
    DmItem getDmItem(DataManagementDefinition const& definition, std::int32_t id) override;
    std::optional<DmItem> getDmItem(DataManagementDefinition const& definition, std::string const& name) override;

    SQLite::Database& getDatabase() { return database; }

    // The name of the index of a record table's "Name" column: the table's
    // name and "\"Name". A project name never holds a double quote
    // (SqlIdentifier.hpp), so this can never be the name of a table, which
    // shares the name space of indexes ("DmMixes_Name" could).
    static std::string recordNameIndex(std::string const& table);

    // Whether two definition lists describe the same tables, in any order
    // of definitions and of their columns (no fdaConform counts as false).
    static bool sameDefinitions(std::vector<DataManagementDefinition> const& definitions,
                                std::vector<DataManagementDefinition> const& stored);

private:
    static SQLite::Database openDatabase(ISQLiteDatabasePathProvider const& pathProvider);
    // The index by which a table's records are found by name, under the
    // table's own index name (recordNameIndex); indexes of ours under any
    // other name (of the table's former name, or of the form before) go.
    void indexRecordNames(std::vector<DataManagementDefinition> const& definitions);
    // Indexes named "<table>_Name", the form before: such a name could be
    // the name of a table a project brings, and the table then could not be
    // made. They go before the tables are adjusted; indexRecordNames makes
    // them anew under the new name.
    void dropIndexesOfTheFormerName();
    // The record by id or by name; at most one record read back.
    std::optional<DmItem> findDmItem(RecordTable& table, std::optional<std::int32_t> id,
                                     std::optional<std::string> const& name);
    std::optional<std::int32_t> findRecordId(RecordTable& table, std::string const& name);
    // The columns and statements of the definition's table, kept until the
    // next set of definitions (or made anew for a definition that differs
    // from the one they were made for).
    RecordTable& recordTable(DataManagementDefinition const& definition);
    // The table a read outside a change uses: the writer's, or while an edit
    // is open the reader's, which sees what was committed before it.
    RecordTable& committedTable(DataManagementDefinition const& definition);

    // SQLite's own bound on the file's pages, so that a record change that
    // needs more fails as a whole (SQLITE_FULL) and is rolled back. Lifted
    // while definitions change.
    void limitPages(std::uint64_t bytes);
    // Throws NoRoomForRecords when writing about `bytes` would leave the disk
    // with less than its reserve.
    void checkDiskRoom(std::uint64_t bytes) const;
    // Throws NoRoomForRecords when a new record of about `bytes` would fill
    // the share of the limit new records may take.
    void checkRoomForNewRecord(std::uint64_t bytes);
    // Runs a record change; SQLite's "full" becomes NoRoomForRecords.
    template <class Work>
    auto withinRoom(Work&& work) -> decltype(work());

    std::unique_ptr<ISQLiteDatabasePathProvider> const pathProvider;
    std::shared_ptr<TagValueStore> const tagValueStore;
    std::uint64_t const maxDatabaseBytes;
    Available const available;
    SQLite::Database database;
    std::filesystem::path const databasePath;
    // Syncs database's commits and copies its log back off the loop; goes
    // before it (it unhooks itself).
    std::unique_ptr<WalCheckpointer> checkpointer;
    // By definition id. Every save, load, edit and deletion reads its record
    // by name and by id and writes a row of over a hundred columns: their
    // statements are prepared once per set of definitions instead of for
    // every request. Declared after the database, which must outlive them.
    std::unordered_map<std::string, std::unique_ptr<RecordTable>> tables;
    // The edit whose transaction is open on the writer, if any.
    RecordsEdit const* openEdit = nullptr;
    // A connection of its own for the reads that come while an edit is
    // open (loads, the grids' list of every record): made at the first such
    // read. Its reads never see the open edit, and end with each statement's
    // use, so that it never holds a snapshot that keeps a checkpoint back.
    std::optional<SQLite::Database> reader;
    std::unordered_map<std::string, std::unique_ptr<RecordTable>> readerTables;

    class Edit;

    // Each record change is one transaction: the look-up by name, the write
    // and the read-back see the same table, a failed write leaves nothing
    // behind, and the database is locked and committed once per change
    // instead of once per statement. Its statements are prepared once too.
    class Change {
    public:
        explicit Change(SQLiteDataManagementDAO& dao);
        ~Change();
        Change(Change const&) = delete;
        Change& operator=(Change const&) = delete;
        void commit();

    private:
        SQLiteDataManagementDAO& dao;
        bool done = false;
    };
    SQLite::Statement beginChange{database, "BEGIN"};
    SQLite::Statement commitChange{database, "COMMIT"};
    SQLite::Statement rollbackChange{database, "ROLLBACK"};
};

}  // namespace OstrelIot::DataManagement
