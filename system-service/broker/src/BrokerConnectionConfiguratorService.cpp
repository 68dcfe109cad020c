#include "ostrel/host/broker/BrokerConnectionConfiguratorService.hpp"

#include "findServiceByName.hpp"

namespace OstrelIot::SystemService {

BrokerConnectionConfiguratorService::BrokerConnectionConfiguratorService(
    std::unique_ptr<IServiceConfigurator> serviceConfigurator,
    std::shared_ptr<ConnectionGenerations> connectionGenerations)
    : serviceConfigurator(std::move(serviceConfigurator)), connectionGenerations(std::move(connectionGenerations)) {}

void BrokerConnectionConfiguratorService::setConnections(std::string const& serviceName,
                                                         Connections const& connections) {
    auto service = findServiceByName(targets, serviceName);
    if (!service) {
        return;
    }
    // The driver gets its own copy; the project file is written only once
    // the driver has taken them. Both as one step of the generations: two
    // callers never interleave the driver and the file.
    // Connections whose file the next start would refuse are refused
    // before anything holds them.
    serviceConfigurator->checkConnections(serviceName, connections);
    connectionGenerations->set(serviceName, connections, [&] {
        service->setConnections(connections);
        serviceConfigurator->writeConnections(serviceName, connections);
    });
}

Connections BrokerConnectionConfiguratorService::getConnections(std::string const& serviceName) {
    auto service = findServiceByName(targets, serviceName);
    return service ? service->getCurrentConnections() : Connections{};
}

}  // namespace OstrelIot::SystemService
