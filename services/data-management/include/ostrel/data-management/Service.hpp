#pragma once

#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <functional>
#include <memory>

namespace OstrelIot::DataManagement {

class DataManagement;

// The data-management service "data-management": the project's record
// tables of orders and recipes. It only moves calls onto its own thread,
// where the record-table manager, the definition store and the tag value
// store live; the manager publishes the events.
class Service : public ServiceBase, public IDataManagementService, public ITagUpdatedHandler {
public:
    // Where the database of the current project lives; the program's is
    // below the databases folder, named after the current project.
    using PathProviderFactory = std::function<std::unique_ptr<ISQLiteDatabasePathProvider>()>;

    // The setting of the bytes the record database may take (256 MiB when
    // not set): past it, saves and edits are refused; deletions never are.
    static constexpr char const* MAX_DATABASE_BYTES_KEY = "maxDatabaseBytes";

    static std::shared_ptr<IService> create();
    Service();
    explicit Service(PathProviderFactory pathProviderFactory);
    ~Service() override;

    // Without a project or with a database that cannot be opened the service
    // logs why and stays not started; its thread keeps running.
    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string startFailure() const override;
    std::string serviceName() const override { return "data-management"; }
    std::string moduleName() const override { return "Recipes"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }

    void setDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void setDataViewDefinitions(std::vector<DataViewDefinition> const& definitions) override;
    std::vector<DataManagementDefinition> getDataManagementDefinitions() override;
    std::vector<DataViewDefinition> getDataViewDefinitions() override;
    void writeToDatabase(std::string const& tableId, std::string const& recordName, std::string const& userName,
                         RecordSaved done = {}, std::optional<std::uint32_t> sessionId = std::nullopt) override;
    void readFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done = {},
                          std::optional<std::uint32_t> sessionId = std::nullopt) override;
    void deleteFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done = {}) override;
    void updateRecords(std::string const& viewId, std::vector<std::map<std::string, TagValue>> const& rows,
                       std::string const& userName, RecordSaved done = {}) override;
    std::vector<DmItem> getVeryAllDmItems() override;
    void tagsUpdated(TagUpdateBatch const& updates) override;

private:
    PathProviderFactory const pathProviderFactory;
    // The tag batches the loop has not taken yet, within their bound in
    // bytes (declared before the runtime, whose loop it outlives).
    TagBatchesWaiting batchesWaiting{"data-management"};
    ServiceRuntime<DataManagement> runtime;
    // The loop of a start that could not build the manager: it keeps
    // running until the next start replaces it.
    std::shared_ptr<ServiceAsioHandler> idleLoop;
};

// The composition root of the data-management service.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::DataManagement
