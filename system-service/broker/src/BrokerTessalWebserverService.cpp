/*
 * Joins the sessions of the live targets in load order, but takes a port from the first target
 * only, with 0 when there is none.
 */
#include "ostrel/host/broker/BrokerTessalWebserverService.hpp"

namespace OstrelIot::SystemService {

using Target = ITessalWebserverService;

std::vector<TessalWebserverSessionInformation> BrokerTessalWebserverService::getCurrentSessionInformation() {
    return getAllVector([](Target& target) { return target.getCurrentSessionInformation(); });
}

// done goes to each live target, so two targets can mean two answers. With none it runs here with
// false, before the call returns.
void BrokerTessalWebserverService::removeSession(std::uint32_t sessionId, SessionRemoved done) {
    // Without an operator server nothing is closed, and the caller hears so.
    bool asked = false;
    callAll([&](Target& target) {
        asked = true;
        target.removeSession(sessionId, done);
    });
    if (!asked && done) done(false);
}

std::uint16_t BrokerTessalWebserverService::getHttpPort() {
    return getFirst([](Target& target) { return target.getHttpPort(); });
}

std::uint16_t BrokerTessalWebserverService::getHttpsPort() {
    return getFirst([](Target& target) { return target.getHttpsPort(); });
}

}  // namespace OstrelIot::SystemService
