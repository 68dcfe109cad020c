/*
 * Proxy for the Tessal web server's sessions and ports, with its targets set by Broker::start.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITessalWebserverService.hpp"

namespace OstrelIot::SystemService {

class BrokerTessalWebserverService : public BrokerServiceBase<ITessalWebserverService, ITessalWebserverService> {
public:
    std::vector<TessalWebserverSessionInformation> getCurrentSessionInformation() override;
    void removeSession(std::uint32_t sessionId, SessionRemoved done = {}) override;
    // A port value-initialises to 0, which is what getFirst returns without a live target.
    std::uint16_t getHttpPort() override;
    std::uint16_t getHttpsPort() override;
};

}  // namespace OstrelIot::SystemService
