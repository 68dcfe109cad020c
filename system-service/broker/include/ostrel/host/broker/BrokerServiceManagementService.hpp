#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/host/broker/ConnectionGenerations.hpp"
#include "ostrel/broker/IServiceManagementService.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/IConfigurationLoader.hpp"
#include "ostrel/host/IServiceStore.hpp"

#include <memory>

namespace OstrelIot::SystemService {

// Every loaded service, and the reconfiguration of a driver by name.
//
// A reconfiguration first writes the configuration and the connections into
// the current project and the device's file on the caller's thread: a
// failure to write reaches the caller, and nothing is taken nor restarted.
// Then the driver takes the connections. The restart stops and starts a service, which joins that
// service's thread. It is therefore queued on the host's "system" loop and
// run under the service store's serialisation: it never overlaps a restart or
// the driver start, and never stops the thread that asked for it. The caller
// does not wait for it either: a project switch on the "system" loop may be
// stopping the caller's own service, and would wait for its thread for ever.
// Only drivers are reconfigured this way; every other service is the host's
// alone.
class BrokerServiceManagementService : public BrokerServiceBase<IServiceManagementService, IService> {
public:
    BrokerServiceManagementService(std::unique_ptr<IConfigurationLoader> configurationLoader,
                                   std::shared_ptr<IServiceStore> serviceStore,
                                   std::shared_ptr<ServiceAsioHandler> systemLoop,
                                   std::shared_ptr<ConnectionGenerations> connectionGenerations);

    std::vector<std::weak_ptr<IService>> getAllServices() override;
    void reconfigureService(std::string const& serviceName, ConfigurationMap const& configuration,
                            Connections const& connections) override;

private:
    std::shared_ptr<IConfigurationLoader> configurationLoader;
    // Held weakly: the store holds the services, which hold the broker,
    // which holds this; a queued step finds it gone once the host is.
    std::weak_ptr<IServiceStore> serviceStore;
    std::shared_ptr<ServiceAsioHandler> systemLoop;
    // Shared with the connection configurator and the queued restarts.
    std::shared_ptr<ConnectionGenerations> connectionGenerations;
};

}  // namespace OstrelIot::SystemService
