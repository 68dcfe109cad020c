#pragma once

#include "ostrel/host/broker/Broker.hpp"
#include "ostrel/host/broker/WebserverPortStore.hpp"
#include "ostrel/core/ClientBudgets.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/LoginThrottle.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/IConfigurationLoader.hpp"
#include "ostrel/host/IServiceConfigurator.hpp"
#include "ostrel/host/IServiceStore.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// What the broker's proxies need of the host. The shared parts are the
// process-wide objects; the owned ones are the proxies' own helpers.
struct BrokerHostParts {
    std::shared_ptr<ServiceAsioHandler> systemLoop;  // the host's "system" loop
    // Held weakly by the proxies (the store's services hold the broker): the
    // caller keeps it for as long as the broker is used.
    std::shared_ptr<IServiceStore> serviceStore;
    std::shared_ptr<WebserverPortStore> webserverPorts;
    std::unique_ptr<IProjectHelper> projectHelper;
    std::unique_ptr<IConfigurationLoader> configurationLoader;
    std::unique_ptr<IServiceConfigurator> serviceConfigurator;
    // The system-state servers' throttle, for services that check the
    // system password too.
    std::shared_ptr<LoginThrottle> systemPasswordThrottle = std::make_shared<LoginThrottle>();
    // The budgets every web server's budgets are shares of.
    std::shared_ptr<ClientBudgets> clientBudgets = std::make_shared<ClientBudgets>();
};

// Makes each proxy once and the broker over them; the targets come with
// Broker::start.
std::shared_ptr<Broker> createBroker(BrokerHostParts parts);

}  // namespace OstrelIot::SystemService
