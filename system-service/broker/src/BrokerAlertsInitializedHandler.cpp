/*
 * Hands the initial list of alerts to the registered targets through callAll, unchanged.
 */
#include "ostrel/host/broker/BrokerAlertsInitializedHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerAlertsInitializedHandler::alertsInitialized(std::vector<Alert> const& alerts) {
    callAll([&](IAlertsInitializedHandler& target) { target.alertsInitialized(alerts); });
}

}  // namespace OstrelIot::SystemService
