#pragma once

#include "ostrel/broker/SystemRestartStatus.hpp"
#include "ostrel/host/IConfigurationLoader.hpp"
#include "ostrel/host/IServiceLoader.hpp"
#include "ostrel/host/IServiceStore.hpp"
#include "ostrel/host/ServiceConfigurator.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::SystemService {

// Owns the loaded services and runs their life cycle. Driver services are
// held back at start and follow the first tag-definition event.
//
// Every operation runs under one lock from its first to its last step, a
// restart included: the main thread (start-up, shutdown) and the "system"
// loop (project switch, driver start, reconfiguration) never interleave, so
// a shutdown waits for a running restart and then stops what it started.
// Each operation is a life-cycle step of the services (see
// ServiceAsioHandler::LifecycleStep): the end of the "system" loop's
// queries at the program's stop does not cut it in half.
class ServiceStore : public IServiceStore {
public:
    ServiceStore(ServiceConfigurator serviceConfigurator, std::unique_ptr<IConfigurationLoader> configurationLoader,
                 std::unique_ptr<IServiceLoader> serviceLoader);
    ~ServiceStore() override;
    ServiceStore(ServiceStore const&) = delete;
    ServiceStore& operator=(ServiceStore const&) = delete;

    ServiceConfigurator& getServiceConfigurator() { return serviceConfigurator; }
    std::unique_ptr<IConfigurationLoader>& getConfigurationLoader() { return configurationLoader; }
    std::unique_ptr<IServiceLoader>& getServiceLoader() { return serviceLoader; }

    std::vector<std::shared_ptr<IService>> load(ConfigurationMap const& globalConfiguration) override;
    std::vector<ServiceNotStarted> start() override;
    void stop() override;
    // Stops everything but the project streamer, starts the services that
    // are not drivers again and reports each stage to the project streamer.
    std::vector<ServiceNotStarted> restart() override;
    // Starts the drivers on the first event after a start or restart.
    void onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override;
    void runExclusively(std::function<void()> const& work) override;
    // Without the store lock: a restart under way holds it, and must see the
    // refusal before it starts the services again.
    void refuseStarts() override;

private:
    using ServiceList = std::vector<std::shared_ptr<IService>>;

    // Null when starts are refused: nothing was started.
    std::optional<std::vector<ServiceNotStarted>> startUnlocked();
    void stopUnlocked();
    ServiceList drivers(bool wanted) const;
    std::vector<ServiceNotStarted> startServices(ServiceList const& list);
    void stopServices(ServiceList const& list);
    void configureServices(ServiceList const& list);
    template <class I>
    void configure(ServiceList const& list, std::function<void(std::string const&, I&)> const& function);
    void sendProjectStreamerNewSystemRestartStatus(SystemRestartStatus status);

    ServiceConfigurator serviceConfigurator;
    std::unique_ptr<IConfigurationLoader> configurationLoader;
    std::unique_ptr<IServiceLoader> serviceLoader;
    std::mutex mutex;
    bool restarting = false;
    bool driversStarted = false;
    std::atomic<bool> startsRefused{false};
    ServiceList services;
};

}  // namespace OstrelIot::SystemService
