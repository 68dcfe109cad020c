/*
 * Relays a change of the restart status to the live targets in load order; a target that throws
 * ends the round.
 */
#include "ostrel/host/broker/BrokerSystemRestartStatusHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerSystemRestartStatusHandler::systemRestartStatusChanged(SystemRestartStatus status) {
    callAll([&](ISystemRestartStatusHandler& target) { target.systemRestartStatusChanged(status); });
}

}  // namespace OstrelIot::SystemService
