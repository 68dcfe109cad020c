/*
 * Proxy through which data management definition updates reach the loaded services; naming the
 * interface twice matches createBrokerService's default T, so Broker::start can fill its targets.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IDataManagementDefinitionUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerDataManagementDefinitionUpdatedHandler
    : public BrokerServiceBase<IDataManagementDefinitionUpdatedHandler, IDataManagementDefinitionUpdatedHandler> {
public:
    void dataManagementDefinitionsUpdated(std::vector<DataManagementDefinition> const& definitions) override;
};

}  // namespace OstrelIot::SystemService
