#include "ostrel/broker/BrokerSystemStateWebserverService.hpp"

namespace OstrelIot::SystemService {

BrokerSystemStateWebserverService::BrokerSystemStateWebserverService(
    std::shared_ptr<WebserverPortStore> ports)
    : ports(std::move(ports)) {}

std::uint16_t BrokerSystemStateWebserverService::getHttpPort() { return ports->httpPort.load(); }

std::uint16_t BrokerSystemStateWebserverService::getHttpsPort() { return ports->httpsPort.load(); }

}  // namespace OstrelIot::SystemService
