#include "ostrel/host/ServiceStore.hpp"

#include "ostrel/broker/ISystemRestartStatusHandler.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <ranges>

namespace OstrelIot::SystemService {

namespace {

constexpr char const* PROJECT_STREAMER = "project-streamer";

bool isDriver(IService const& service) { return service.serviceName().starts_with("driver-"); }

}  // namespace

ServiceStore::ServiceStore(ServiceConfigurator serviceConfigurator,
                           std::unique_ptr<IConfigurationLoader> configurationLoader,
                           std::unique_ptr<IServiceLoader> serviceLoader)
    : serviceConfigurator(std::move(serviceConfigurator)),
      configurationLoader(std::move(configurationLoader)),
      serviceLoader(std::move(serviceLoader)) {}

ServiceStore::~ServiceStore() { stop(); }

std::vector<std::shared_ptr<IService>> ServiceStore::load(ConfigurationMap const& globalConfiguration) {
    auto loaded = serviceLoader->load(globalConfiguration);
    std::lock_guard lock(mutex);
    services = std::move(loaded);
    return services;
}

std::vector<ServiceNotStarted> ServiceStore::start() {
    std::lock_guard lock(mutex);
    ServiceAsioHandler::LifecycleStep step;
    return startUnlocked().value_or(std::vector<ServiceNotStarted>{});
}

void ServiceStore::stop() {
    std::lock_guard lock(mutex);
    ServiceAsioHandler::LifecycleStep step;
    stopUnlocked();
}

std::vector<ServiceNotStarted> ServiceStore::restart() {
    std::lock_guard lock(mutex);
    ServiceAsioHandler::LifecycleStep step;
    restarting = true;
    driversStarted = false;
    struct EndRestart {
        bool& restarting;
        ~EndRestart() { restarting = false; }
    } endRestart{restarting};

    sendProjectStreamerNewSystemRestartStatus(SystemRestartStatus::RestartBegun);
    stopUnlocked();
    sendProjectStreamerNewSystemRestartStatus(SystemRestartStatus::ServicesStopped);
    auto notStarted = startUnlocked();
    if (!notStarted) return {};
    sendProjectStreamerNewSystemRestartStatus(SystemRestartStatus::ServicesStarted);
    return std::move(*notStarted);
}

void ServiceStore::onTagDefinitionsUpdated(std::vector<TagDefinition> const& /*definitions*/) {
    std::lock_guard lock(mutex);
    if (driversStarted) {
        // Later events reach the running drivers through the broker.
        return;
    }
    if (startsRefused) return;
    ServiceAsioHandler::LifecycleStep step;
    driversStarted = true;
    auto const list = drivers(true);
    // A driver that does not start says so in its own line; the project
    // step that announced the tags has been answered long before.
    startServices(list);
    configureServices(list);
}

void ServiceStore::runExclusively(std::function<void()> const& work) {
    std::lock_guard lock(mutex);
    if (startsRefused) return;
    ServiceAsioHandler::LifecycleStep step;
    work();
}

void ServiceStore::refuseStarts() { startsRefused = true; }

std::optional<std::vector<ServiceNotStarted>> ServiceStore::startUnlocked() {
    if (startsRefused) {
        spdlog::info("system: The services are not started again: the program stops");
        return std::nullopt;
    }
    auto const list = drivers(false);
    auto notStarted = startServices(list);
    configureServices(list);
    return notStarted;
}

void ServiceStore::stopUnlocked() { stopServices(services); }

ServiceStore::ServiceList ServiceStore::drivers(bool wanted) const {
    ServiceList list;
    for (auto const& service : services) {
        if (isDriver(*service) == wanted) {
            list.push_back(service);
        }
    }
    return list;
}

// One service that cannot start (a broken project file, a database that
// cannot be opened) does not keep the others from starting. A service tells
// a failed start by raising or by not running after it; either is logged
// with its reason and returned. One that did not start is started again at
// the next start or restart, as every service that is not running.
std::vector<ServiceNotStarted> ServiceStore::startServices(ServiceList const& list) {
    std::vector<ServiceNotStarted> notStarted;
    for (auto const& service : list) {
        // The program's stop stops whatever runs: one that would start now
        // only makes it wait longer.
        if (startsRefused) break;
        if (service->started()) {
            continue;
        }
        std::string reason;
        try {
            service->start(configurationLoader->getConfiguration(*service));
            if (!service->started()) {
                reason = service->startFailure();
                if (reason.empty()) reason = "it is not running after its start";
            }
        } catch (std::exception const& error) {
            reason = error.what();
        }
        if (!reason.empty()) {
            spdlog::error("system: Couldn't start service {}. Error: {}", service->serviceName(), reason);
            notStarted.push_back({service->serviceName(), std::move(reason)});
            continue;
        }
        spdlog::info("system: Started service {}", service->serviceName());
    }
    return notStarted;
}

void ServiceStore::stopServices(ServiceList const& list) {
    for (auto const& service : std::views::reverse(list)) {
        if (restarting && service->serviceName() == PROJECT_STREAMER) {
            continue;
        }
        if (!service->started()) {
            continue;
        }
        try {
            service->stop();
        } catch (std::exception const& error) {
            spdlog::error("system: Couldn't stop service {}. Error: {}", service->serviceName(), error.what());
            continue;
        }
        spdlog::info("system: Stopped service {}", service->serviceName());
    }
}

template <class I>
void ServiceStore::configure(ServiceList const& list, std::function<void(std::string const&, I&)> const& function) {
    for (auto const& service : list) {
        // Each call may wait its 10 s for a service that did not start, and
        // a lifecycle step's waits are not cut by the program's stop: the
        // stop is seen between two calls instead.
        if (startsRefused) return;
        if (auto* target = dynamic_cast<I*>(service.get())) {
            function(service->serviceName(), *target);
        }
    }
}

// Straight to the services, not through the broker: the broker's proxies
// would also reach services of this list that are not started.
void ServiceStore::configureServices(ServiceList const& list) {
    if (startsRefused) return;
    auto& configurator = serviceConfigurator;
    configure<ITagDefinitionService>(
        list, [&](auto const& name, auto& service) { configurator.configureTagDefinitions(name, service); });
    configure<IConnectionConfigurable>(
        list, [&](auto const& name, auto& service) { configurator.configureConnections(name, service); });
    configure<IDataLoggerService>(
        list, [&](auto const& name, auto& service) { configurator.configureLoggerDefinitions(name, service); });
    configure<IAlertService>(
        list, [&](auto const& name, auto& service) { configurator.configureAlertDefinitions(name, service); });
    configure<IDataManagementService>(
        list, [&](auto const& name, auto& service) { configurator.configureDataManagement(name, service); });
    configure<IUserManagementService>(
        list, [&](auto const& name, auto& service) { configurator.configureUserManagement(name, service); });
    configure<IUserManagementService>(
        list, [&](auto const& name, auto& service) { configurator.configureUserManagementGroups(name, service); });
    configure<IUserManagementService>(list, [&](auto const& name, auto& service) {
        configurator.configureUserManagementAccountPolicies(name, service);
    });
    configure<IUserManagementService>(list, [&](auto const& name, auto& service) {
        configurator.configureUserManagementPasswordPolicies(name, service);
    });
    configure<IScripterService>(
        list, [&](auto const& name, auto& service) { configurator.configureScripterTaskDefinitions(name, service); });
}

void ServiceStore::sendProjectStreamerNewSystemRestartStatus(SystemRestartStatus status) {
    for (auto const& service : services) {
        if (service->serviceName() != PROJECT_STREAMER) {
            continue;
        }
        if (auto handler = std::dynamic_pointer_cast<ISystemRestartStatusHandler>(service)) {
            try {
                handler->systemRestartStatusChanged(status);
            } catch (std::exception const& error) {
                spdlog::error("system: Couldn't report the restart to {}. Error: {}", PROJECT_STREAMER, error.what());
            }
        }
        return;
    }
}

}  // namespace OstrelIot::SystemService
