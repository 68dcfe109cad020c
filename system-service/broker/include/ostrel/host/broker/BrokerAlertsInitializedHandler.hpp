/*
 * Passes the initial alerts on to bound handlers of the same interface, apart from the later
 * updates, which have their own proxy.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IAlertsInitializedHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerAlertsInitializedHandler : public BrokerServiceBase<IAlertsInitializedHandler, IAlertsInitializedHandler> {
public:
    void alertsInitialized(std::vector<Alert> const& alerts) override;
};

}  // namespace OstrelIot::SystemService
