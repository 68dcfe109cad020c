/*
 * Proxy that passes a system restart status to loaded services; the call carries the new status
 * but not the previous one.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ISystemRestartStatusHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerSystemRestartStatusHandler
    : public BrokerServiceBase<ISystemRestartStatusHandler, ISystemRestartStatusHandler> {
public:
    void systemRestartStatusChanged(SystemRestartStatus status) override;
};

}  // namespace OstrelIot::SystemService
