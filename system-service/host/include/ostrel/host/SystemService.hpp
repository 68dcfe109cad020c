#pragma once

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IService.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/IConfigurationLoader.hpp"
#include "ostrel/host/IServiceStore.hpp"
#include "ostrel/host/ISystemStateWebserver.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace OstrelIot::SystemService {

// The root service "system": loads the services, binds the broker, starts
// the system-state web servers and the services, and holds the main thread
// until stop.
class SystemService : public IService {
public:
    SystemService(std::shared_ptr<IBroker> broker, std::shared_ptr<IServiceStore> serviceStore,
                  std::shared_ptr<ServiceAsioHandler> systemLoop, std::unique_ptr<IDirectoryHelper> directoryHelper,
                  std::unique_ptr<IConfigurationLoader> configurationLoader,
                  std::unique_ptr<ISystemStateWebserver> systemStateWebserver);

    // Returns only after stop; by then every service has stopped.
    void start(ConfigurationMap const& configuration) override;
    // Releases start. Safe to call from any thread, but not from a signal
    // handler: it locks and logs.
    void stop() override;
    bool started() const override { return isStarted; }
    std::string serviceName() const override { return "system"; }
    std::string serviceDisplayName() const override { return serviceName(); }
    std::string moduleName() const override { return "System Management"; }
    ConfigurationMap defaultConfig() const override;
    ConfigurationMap currentConfig() const override;
    void setBroker(std::shared_ptr<IBroker> const& broker) override;

    virtual void startSystemStateWebservers();

    void setBrokerInServices(std::vector<std::shared_ptr<IService>> const& services);
    bool systemServerLoad();

    std::shared_ptr<IBroker> const& getBroker() const { return broker; }
    std::shared_ptr<IServiceStore> const& getServiceStore() const { return serviceStore; }

private:
    ConfigurationMap configuration;
    std::atomic<bool> isStarted{false};
    std::shared_ptr<IBroker> broker;
    std::shared_ptr<IServiceStore> serviceStore;
    std::shared_ptr<ServiceAsioHandler> systemLoop;
    std::unique_ptr<ISystemStateWebserver> systemStateWebserver;
    std::unique_ptr<IDirectoryHelper> directoryHelper;
    std::unique_ptr<IConfigurationLoader> configurationLoader;
    mutable std::mutex mutex;
    std::promise<void> stopPromise;
};

}  // namespace OstrelIot::SystemService
