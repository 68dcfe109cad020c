#include "ostrel/host/broker/BrokerScripterUpdateHandler.hpp"

namespace OstrelIot::SystemService {

// Passing the proxy's own lists as lvalues to the receivers' by-value
// parameters makes the fresh per-receiver copy.
void BrokerScripterUpdateHandler::sendBroadcastScriptNotification(std::vector<nlohmann::json> messages) {
    callAll([&](IScripterUpdateHandler& target) { target.sendBroadcastScriptNotification(messages); });
}

void BrokerScripterUpdateHandler::sendMulticastScriptNotification(std::vector<std::uint32_t> sessionIds,
                                                                  std::vector<nlohmann::json> messages) {
    callAll([&](IScripterUpdateHandler& target) { target.sendMulticastScriptNotification(sessionIds, messages); });
}

}  // namespace OstrelIot::SystemService
