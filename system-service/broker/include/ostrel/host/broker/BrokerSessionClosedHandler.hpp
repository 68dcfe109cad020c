/*
 * Proxy that tells loaded services of a closed session, identified by its id alone; Broker::start
 * sets its targets.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ISessionClosedHandler.hpp"

namespace OstrelIot::SystemService {

class BrokerSessionClosedHandler : public BrokerServiceBase<ISessionClosedHandler, ISessionClosedHandler> {
public:
    void onSessionClosed(std::uint32_t sessionId) override;
};

}  // namespace OstrelIot::SystemService
