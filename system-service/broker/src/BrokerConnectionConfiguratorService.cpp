#include "ostrel/broker/BrokerConnectionConfiguratorService.hpp"

#include "findServiceByName.hpp"

namespace OstrelIot::SystemService {

BrokerConnectionConfiguratorService::BrokerConnectionConfiguratorService(
    std::unique_ptr<IServiceConfigurator> serviceConfigurator)
    : serviceConfigurator(std::move(serviceConfigurator)) {}

void BrokerConnectionConfiguratorService::setConnections(std::string const& serviceName,
                                                         Connections const& connections) {
    auto service = findServiceByName(targets, serviceName);
    if (!service) {
        return;
    }
    // The driver gets its own copy; the project file is written only once
    // the driver has taken them.
    service->setConnections(connections);
    serviceConfigurator->writeConnections(serviceName, connections);
}

Connections BrokerConnectionConfiguratorService::getConnections(std::string const& serviceName) {
    auto service = findServiceByName(targets, serviceName);
    return service ? service->getCurrentConnections() : Connections{};
}

}  // namespace OstrelIot::SystemService
