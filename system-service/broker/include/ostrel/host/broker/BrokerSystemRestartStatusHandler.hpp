#pragma once

#include "ostrel/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ISystemRestartStatusHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerSystemRestartStatusHandler
    : public BrokerServiceBase<ISystemRestartStatusHandler, ISystemRestartStatusHandler> {
public:
    void systemRestartStatusChanged(SystemRestartStatus status) override;
};

}  // namespace OstrelIot::SystemService
