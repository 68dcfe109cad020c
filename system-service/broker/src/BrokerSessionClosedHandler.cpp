/*
 * Passes the end of a session on to the live targets in load order.
 */
#include "ostrel/host/broker/BrokerSessionClosedHandler.hpp"

namespace OstrelIot::SystemService {

void BrokerSessionClosedHandler::onSessionClosed(std::uint32_t sessionId) {
    callAll([&](ISessionClosedHandler& target) { target.onSessionClosed(sessionId); });
}

}  // namespace OstrelIot::SystemService
