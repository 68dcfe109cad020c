#pragma once

#include "ostrel/broker/ISystemStateWebserverService.hpp"
#include "ostrel/host/broker/WebserverPortStore.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// Answers from the port record that the system-state web servers fill and
// hands out the host's one throttle of system password checks and its
// budgets of what web clients make the process hold; no service
// is asked.
class BrokerSystemStateWebserverService : public ISystemStateWebserverService {
public:
    BrokerSystemStateWebserverService(std::shared_ptr<WebserverPortStore> ports,
                                      std::shared_ptr<LoginThrottle> systemPasswordThrottle,
                                      std::shared_ptr<ClientBudgets> clientBudgets);

    std::uint16_t getHttpPort() override;
    std::uint16_t getHttpsPort() override;
    std::shared_ptr<LoginThrottle> getSystemPasswordThrottle() override;
    std::shared_ptr<ClientBudgets> getClientBudgets() override;

private:
    std::shared_ptr<WebserverPortStore> ports;
    std::shared_ptr<LoginThrottle> systemPasswordThrottle;
    std::shared_ptr<ClientBudgets> clientBudgets;
};

}  // namespace OstrelIot::SystemService
