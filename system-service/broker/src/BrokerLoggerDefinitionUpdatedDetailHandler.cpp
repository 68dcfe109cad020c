/*
 * Passes a change of one logger definition on to the registered targets, together with the type
 * that says which kind of change it was.
 */
#include "ostrel/host/broker/BrokerLoggerDefinitionUpdatedDetailHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerLoggerDefinitionUpdatedDetailHandler::loggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType type,
                                                                               LoggerDefinition const& definition) {
    callAll(
        [&](ILoggerDefinitionUpdatedDetailHandler& target) { target.loggerDefinitionUpdatedDetail(type, definition); });
}

}  // namespace OstrelIot::SystemService
