/*
 * Relays three kinds of alert news, a single update, the list of active alerts and the ids of
 * deleted ones, to the registered targets, each through its own callAll and without changing the
 * data.
 */
#include "ostrel/host/broker/BrokerAlertUpdateHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerAlertUpdateHandler::onAlertUpdated(AlertUpdate const& update) {
    callAll([&](IAlertUpdateHandler& target) { target.onAlertUpdated(update); });
}

void BrokerAlertUpdateHandler::onActiveAlertsUpdated(std::vector<Alert> const& activeAlerts) {
    callAll([&](IAlertUpdateHandler& target) { target.onActiveAlertsUpdated(activeAlerts); });
}

void BrokerAlertUpdateHandler::onAlertsDeleted(std::vector<std::uint64_t> const& alertIds) {
    callAll([&](IAlertUpdateHandler& target) { target.onAlertsDeleted(alertIds); });
}

}  // namespace OstrelIot::SystemService
