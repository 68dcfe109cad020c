/*
 * Proxy for logger definition updates as a list; no update type comes with it, so a receiver must
 * compare to find differences.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ILoggerDefinitionUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerLoggerDefinitionUpdatedHandler
    : public BrokerServiceBase<ILoggerDefinitionUpdatedHandler, ILoggerDefinitionUpdatedHandler> {
public:
    void loggerDefinitionsUpdated(std::vector<LoggerDefinition> const& definitions) override;
};

}  // namespace OstrelIot::SystemService
