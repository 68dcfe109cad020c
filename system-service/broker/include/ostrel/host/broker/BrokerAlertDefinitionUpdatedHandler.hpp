/*
 * Passes changed alert definitions on to the bound handlers, which implement the same interface as
 * the proxy, hence the repeated template argument.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IAlertDefinitionUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerAlertDefinitionUpdatedHandler
    : public BrokerServiceBase<IAlertDefinitionUpdatedHandler, IAlertDefinitionUpdatedHandler> {
public:
    void alertDefinitionsUpdated(std::vector<AlertDefinition> const& definitions) override;
};

}  // namespace OstrelIot::SystemService
