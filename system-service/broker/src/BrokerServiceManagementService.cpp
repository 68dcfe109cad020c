#include "ostrel/host/broker/BrokerServiceManagementService.hpp"

#include "findServiceByName.hpp"
#include "ostrel/broker/IConnectionConfigurable.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

namespace OstrelIot::SystemService {

namespace {

bool isDriver(std::string const& serviceName) { return serviceName.starts_with("driver-"); }

// Restarts a running driver with the new configuration. A new driver run
// starts without connections: the generations hand it the ones the old run
// had, or newer ones that arrived during the restart. A stopped driver stays
// stopped: drivers are started by the service store only.
void restartWithConfiguration(IService& service, ConfigurationMap const& configuration,
                              ConnectionGenerations& generations) {
    if (!service.started()) {
        return;
    }
    auto* configurable = dynamic_cast<IConnectionConfigurable*>(&service);
    auto const name = service.serviceName();
    std::optional<ConnectionGenerations::Taken> taken;
    if (configurable != nullptr) {
        taken = generations.take(name, *configurable);
    }
    service.stop();
    service.start(configuration);
    if (taken && service.started()) {
        generations.handBack(name, *configurable, std::move(*taken));
    }
}

}  // namespace

BrokerServiceManagementService::BrokerServiceManagementService(
    std::unique_ptr<IConfigurationLoader> configurationLoader, std::shared_ptr<IServiceStore> serviceStore,
    std::shared_ptr<ServiceAsioHandler> systemLoop, std::shared_ptr<ConnectionGenerations> connectionGenerations)
    : configurationLoader(std::move(configurationLoader)),
      serviceStore(std::move(serviceStore)),
      systemLoop(std::move(systemLoop)),
      connectionGenerations(std::move(connectionGenerations)) {}

std::vector<std::weak_ptr<IService>> BrokerServiceManagementService::getAllServices() { return targets; }

void BrokerServiceManagementService::reconfigureService(std::string const& serviceName,
                                                        ConfigurationMap const& configuration,
                                                        Connections const& connections) {
    if (!isDriver(serviceName)) {
        spdlog::warn("system: Refused to reconfigure service {}: only drivers can be reconfigured", serviceName);
        throw NoSuchDriver("only drivers can be reconfigured");
    }
    // The caller found the driver, but a project's restart may have taken it
    // since: it learns that nothing was written instead of being told done.
    auto service = findServiceByName(targets, serviceName);
    if (!service) throw NoSuchDriver("no such driver");
    // Written here, on the caller's thread, so that a failure reaches the
    // caller (the tag editor tells its user) and neither the connections nor
    // a restart reach the driver when the files do not hold them. The driver
    // takes the connections as a step of the generations, like any other
    // setter's: the restart queued next hands them to its new run.
    auto const name = service->serviceName();
    if (auto* const configurable = dynamic_cast<IConnectionConfigurable*>(service.get())) {
        connectionGenerations->set(name, *configurable, connections, [&] {
            configurationLoader->writeProjectConfiguration(name, configuration, connections);
        });
    } else {
        configurationLoader->writeProjectConfiguration(name, configuration, std::nullopt);
    }

    std::weak_ptr<IService> weakService = service;
    service.reset();
    systemLoop->callInContext(
        [weakService, configuration, weakStore = serviceStore, generations = connectionGenerations] {
            auto const store = weakStore.lock();
            if (!store) return;
            store->runExclusively([&] {
                auto target = weakService.lock();
                if (!target) {
                    return;
                }
                auto const name = target->serviceName();
                spdlog::info("system: Will reconfigure service {}", name);
                try {
                    restartWithConfiguration(*target, configuration, *generations);
                } catch (std::exception const& error) {
                    spdlog::error("system: Couldn't reconfigure service {}. Error: {}", name, error.what());
                }
            });
        });
}

}  // namespace OstrelIot::SystemService
