/*
 * Passes a change of the logger definitions on to the registered targets through callAll, as one
 * vector.
 */
#include "ostrel/host/broker/BrokerLoggerDefinitionUpdatedHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerLoggerDefinitionUpdatedHandler::loggerDefinitionsUpdated(std::vector<LoggerDefinition> const& definitions) {
    callAll([&](ILoggerDefinitionUpdatedHandler& target) { target.loggerDefinitionsUpdated(definitions); });
}

}  // namespace OstrelIot::SystemService
