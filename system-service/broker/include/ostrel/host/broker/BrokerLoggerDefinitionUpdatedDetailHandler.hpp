/*
 * Proxy that reports a change of one logger definition along with the kind of change, whereas
 * BrokerLoggerDefinitionUpdatedHandler passes a list without saying what changed.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ILoggerDefinitionUpdatedDetailHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerLoggerDefinitionUpdatedDetailHandler
    : public BrokerServiceBase<ILoggerDefinitionUpdatedDetailHandler, ILoggerDefinitionUpdatedDetailHandler> {
public:
    void loggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType type, LoggerDefinition const& definition) override;
};

}  // namespace OstrelIot::SystemService
