#pragma once

#include "IDataManagementDAO.hpp"
#include "RecordTable.hpp"
#include "TagValueStore.hpp"

#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <unordered_map>

namespace OstrelIot::DataManagement {

// The project's "data-management" database: the stored definitions in
// DataManagementConfig and DataManagementTagsConfig, the record tables, and
// every record operation. Every id, name and value is a bound parameter.
class SQLiteDataManagementDAO final : public IDataManagementDAO {
public:
    // Opens or creates the database and its definition tables: throws
    // NoProjectException without a project, and "Couldn't create or open
    // database {}. {}" when the file or the tables cannot be made.
    SQLiteDataManagementDAO(std::unique_ptr<ISQLiteDatabasePathProvider> pathProvider,
                            std::shared_ptr<TagValueStore> tagValueStore);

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
    std::vector<DmItem> updateRecords(DataManagementDefinition const& definition,
                                      std::vector<std::pair<std::string, std::map<std::string, TagValue>>> const& rows,
                                      std::string const& user) override;
    std::optional<std::int32_t> deleteFromDatabase(DataManagementDefinition const& definition,
                                                   std::string const& name) override;
    std::vector<DmItem> getAllDmItems(DataManagementDefinition const& definition) override;
    std::vector<DmItem> getAllDmItems(std::vector<DataManagementDefinition> const& definitions) override;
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

    std::unique_ptr<ISQLiteDatabasePathProvider> const pathProvider;
    std::shared_ptr<TagValueStore> const tagValueStore;
    SQLite::Database database;
    // By definition id. Every save, load, edit and deletion reads its record
    // by name and by id and writes a row of over a hundred columns: their
    // statements are prepared once per set of definitions instead of for
    // every request. Declared after the database, which must outlive them.
    std::unordered_map<std::string, std::unique_ptr<RecordTable>> tables;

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
