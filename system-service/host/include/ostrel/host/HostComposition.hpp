#pragma once

#include "ostrel/host/broker/Broker.hpp"
#include "ostrel/host/broker/WebserverPortStore.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/ConfigurationLoader.hpp"
#include "ostrel/host/ServiceConfigurator.hpp"
#include "ostrel/host/ServiceStore.hpp"
#include "ostrel/host/SystemService.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// The long-lived objects of the host. The four shared ones exist once and
// are handed to every holder; everything else is owned by its one user.
struct Host {
    std::shared_ptr<ServiceAsioHandler> systemLoop;
    std::shared_ptr<WebserverPortStore> portStore;
    std::shared_ptr<ServiceStore> serviceStore;
    std::shared_ptr<Broker> broker;
    std::unique_ptr<SystemService> systemService;
};

// Builds the host around the "system" loop. The loader decides which
// services the store loads; the program's is the StaticServiceLoader.
Host composeHost(std::shared_ptr<ServiceAsioHandler> systemLoop, std::unique_ptr<IServiceLoader> serviceLoader);
Host composeHost(std::shared_ptr<ServiceAsioHandler> systemLoop);

// New instances of the stateless helpers, one per user.
std::unique_ptr<ConfigurationLoader> newConfigurationLoader();
ServiceConfigurator newServiceConfigurator();

}  // namespace OstrelIot::SystemService
