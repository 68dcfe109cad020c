#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IScripterUpdateHandler.hpp"

namespace OstrelIot::SystemService {

// The lists are taken by value, and every receiver gets its own copy: a
// receiver may move from or change what it gets without affecting the next.
class BrokerScripterUpdateHandler : public BrokerServiceBase<IScripterUpdateHandler, IScripterUpdateHandler> {
public:
    void sendBroadcastScriptNotification(std::vector<nlohmann::json> messages) override;
    void sendMulticastScriptNotification(std::vector<std::uint32_t> sessionIds,
                                         std::vector<nlohmann::json> messages) override;
};

}  // namespace OstrelIot::SystemService
