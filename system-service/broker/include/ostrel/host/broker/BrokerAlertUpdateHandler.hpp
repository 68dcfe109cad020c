/*
 * Passes alert changes, the list of active alerts and the ids of deleted alerts on to bound
 * handlers of the same interface.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IAlertUpdateHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerAlertUpdateHandler : public BrokerServiceBase<IAlertUpdateHandler, IAlertUpdateHandler> {
public:
    void onAlertUpdated(AlertUpdate const& update) override;
    void onActiveAlertsUpdated(std::vector<Alert> const& activeAlerts) override;
    void onAlertsDeleted(std::vector<std::uint64_t> const& alertIds) override;
};

}  // namespace OstrelIot::SystemService
