#pragma once

#include "IDataManagementDAO.hpp"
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

    void setDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void storeDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void insertDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void insertDataManagementDefinitionDetails(std::vector<DataManagementDefinition> const& definitions) override;
    void updateDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void deleteDataManagementDefinitions(std::vector<std::string> const& ids) override;
    void deleteDataManagementDefinitionDetails(std::vector<std::string> const& ids) override;
    std::vector<DataManagementDefinition> getStoredDataManagementDefinitions() override;
    std::vector<LoggedTag> getDataManagementDefinitionDetails(std::string const& id) override;
    bool tableExists(std::string const& name) override;

    DmItem writeToDatabase(DataManagementDefinition const& definition, std::string const& name,
                           std::string const& user) override;
    std::optional<DmItem> updateRecord(DataManagementDefinition const& definition, std::string const& name,
                                       std::map<std::string, TagValue> const& values,
                                       std::string const& user) override;
    std::optional<std::int32_t> deleteFromDatabase(DataManagementDefinition const& definition,
                                                   std::string const& name) override;
    std::vector<DmItem> getAllDmItems(DataManagementDefinition const& definition) override;
    std::vector<DmItem> getAllDmItems(std::vector<DataManagementDefinition> const& definitions) override;
    DmItem getDmItem(DataManagementDefinition const& definition, std::int32_t id) override;
    std::optional<DmItem> getDmItem(DataManagementDefinition const& definition, std::string const& name) override;

    SQLite::Database& getDatabase() { return database; }

    // Whether two definition lists describe the same tables, in any order
    // of definitions and of their columns (no fdaConform counts as false).
    static bool sameDefinitions(std::vector<DataManagementDefinition> const& definitions,
                                std::vector<DataManagementDefinition> const& stored);

private:
    static SQLite::Database openDatabase(ISQLiteDatabasePathProvider const& pathProvider);
    void indexRecordNames(std::vector<DataManagementDefinition> const& definitions);
    // The record by id or by name; at most one record read back.
    std::optional<DmItem> findDmItem(DataManagementDefinition const& definition, std::optional<std::int32_t> id,
                                     std::optional<std::string> const& name);

    std::unique_ptr<ISQLiteDatabasePathProvider> const pathProvider;
    std::shared_ptr<TagValueStore> const tagValueStore;
    SQLite::Database database;
    // Every save, load, edit and deletion reads its record by name and by id:
    // the statements of a table's columns are prepared once per set of
    // definitions instead of for every request. Keyed by their text.
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> selects;
};

}  // namespace OstrelIot::DataManagement
