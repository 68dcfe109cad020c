#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/host/broker/ConnectionGenerations.hpp"
#include "ostrel/broker/IConnectionConfiguratorService.hpp"
#include "ostrel/host/IServiceConfigurator.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// Connections of one driver service, found by its service name; new
// connections are also stored in the current project.
class BrokerConnectionConfiguratorService
    : public BrokerServiceBase<IConnectionConfiguratorService, IConnectionConfigurable> {
public:
    BrokerConnectionConfiguratorService(std::unique_ptr<IServiceConfigurator> serviceConfigurator,
                                        std::shared_ptr<ConnectionGenerations> connectionGenerations);

    void setConnections(std::string const& serviceName, Connections const& connections) override;
    Connections getConnections(std::string const& serviceName) override;

private:
    std::unique_ptr<IServiceConfigurator> serviceConfigurator;
    std::shared_ptr<ConnectionGenerations> connectionGenerations;
};

}  // namespace OstrelIot::SystemService
