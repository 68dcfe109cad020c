/*
 * Answers from objects it shares with its creator, not by asking targets. The ports are read from
 * the store at each call, so a port stored later shows in the next answer, while the throttle and
 * the budgets are handed out as the same shared objects each time.
 */
#include "ostrel/host/broker/BrokerSystemStateWebserverService.hpp"

namespace OstrelIot::SystemService {

BrokerSystemStateWebserverService::BrokerSystemStateWebserverService(
    std::shared_ptr<WebserverPortStore> ports, std::shared_ptr<LoginThrottle> systemPasswordThrottle,
    std::shared_ptr<ClientBudgets> clientBudgets)
    : ports(std::move(ports)),
      systemPasswordThrottle(std::move(systemPasswordThrottle)),
      clientBudgets(std::move(clientBudgets)) {}

std::uint16_t BrokerSystemStateWebserverService::getHttpPort() { return ports->httpPort.load(); }

std::uint16_t BrokerSystemStateWebserverService::getHttpsPort() { return ports->httpsPort.load(); }

std::shared_ptr<LoginThrottle> BrokerSystemStateWebserverService::getSystemPasswordThrottle() {
    return systemPasswordThrottle;
}

std::shared_ptr<ClientBudgets> BrokerSystemStateWebserverService::getClientBudgets() { return clientBudgets; }

}  // namespace OstrelIot::SystemService
