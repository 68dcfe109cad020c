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
    // The project file first, and the driver takes its own copy only once
    // the file holds them: connections the file cannot take (past the bound
    // it is read with at a start, a disk that fails) reach neither. Both as
    // one step of the generations: two callers never interleave the driver
    // and the file.
    connectionGenerations->set(serviceName, *service, connections,
                               [&] { serviceConfigurator->writeConnections(serviceName, connections); });
}

Connections BrokerConnectionConfiguratorService::getConnections(std::string const& serviceName) {
    auto service = findServiceByName(targets, serviceName);
    return service ? service->getCurrentConnections() : Connections{};
}

}  // namespace OstrelIot::SystemService
