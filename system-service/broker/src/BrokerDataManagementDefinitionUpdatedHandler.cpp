/*
 * Passes a change of the data management definitions on to the registered targets through callAll,
 * as the full vector the caller gave.
 */
#include "ostrel/host/broker/BrokerDataManagementDefinitionUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerDataManagementDefinitionUpdatedHandler::dataManagementDefinitionsUpdated(
    std::vector<DataManagementDefinition> const& definitions) {
    callAll(
        [&](IDataManagementDefinitionUpdatedHandler& target) { target.dataManagementDefinitionsUpdated(definitions); });
}

}  // namespace OstrelIot::SystemService
