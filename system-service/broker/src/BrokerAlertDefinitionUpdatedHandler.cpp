/*
 * Passes a change of the alert definitions on to the registered targets through callAll, handing
 * over the caller's vector by reference.
 */
#include "ostrel/host/broker/BrokerAlertDefinitionUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerAlertDefinitionUpdatedHandler::alertDefinitionsUpdated(std::vector<AlertDefinition> const& definitions) {
    callAll([&](IAlertDefinitionUpdatedHandler& target) { target.alertDefinitionsUpdated(definitions); });
}

}  // namespace OstrelIot::SystemService
