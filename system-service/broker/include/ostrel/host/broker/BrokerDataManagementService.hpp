/*
 * Stands in for the data management service behind its interface, so that callers need not know
 * which loaded service does the work. Broker::start gives it weak references to the services that
 * implement the interface; it keeps none of them alive.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IDataManagementService.hpp"

namespace OstrelIot::SystemService {

class BrokerDataManagementService : public BrokerServiceBase<IDataManagementService, IDataManagementService> {
public:
    void setDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override;
    void setDataViewDefinitions(std::vector<DataViewDefinition> const& definitions) override;
    std::vector<DataManagementDefinition> getDataManagementDefinitions() override;
    std::vector<DataViewDefinition> getDataViewDefinitions() override;
    // Default arguments follow the static type: a call through an IDataManagementService pointer
    // takes that interface's defaults, not these, so the two declarations must stay alike.
    void writeToDatabase(std::string const& tableId, std::string const& recordName, std::string const& userName,
                         RecordSaved done = {}, std::optional<std::uint32_t> sessionId = std::nullopt) override;
    void readFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done = {},
                          std::optional<std::uint32_t> sessionId = std::nullopt) override;
    void deleteFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done = {}) override;
    void updateRecords(std::string const& viewId, std::vector<std::map<std::string, TagValue>> const& rows,
                       std::string const& userName, RecordSaved done = {}) override;
    std::vector<DmItem> getVeryAllDmItems() override;
};

}  // namespace OstrelIot::SystemService
