/*
 * Turns the global configuration into the ordered list of services the host runs. A fixed table
 * maps configuration keys to factories; load() picks and sorts the keys by each service's flags,
 * then calls the factories in that order. The order matters beyond loading, because ServiceStore
 * starts its services from front to back, drivers apart from the others, and stops them in
 * reverse.
 */
#include "ostrel/host/StaticServiceLoader.hpp"

#include "ostrel/alert-notifier/Service.hpp"
#include "ostrel/brimset-studio/Service.hpp"
#include "ostrel/brimset-web/Service.hpp"
#include "ostrel/cp8050/Service.hpp"
#include "ostrel/data-logger/Service.hpp"
#include "ostrel/data-management/Service.hpp"
#include "ostrel/grpc-connector/Service.hpp"
#include "ostrel/host/ServiceConfiguration.hpp"
#include "ostrel/modbus/Service.hpp"
#include "ostrel/opcuadriver/Service.hpp"
#include "ostrel/project-streamer/Service.hpp"
#include "ostrel/scripter/Service.hpp"
#include "ostrel/tag-editor-webserver/Service.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tag-definition-store/Service.hpp"
#include "ostrel/tessal-webserver/Service.hpp"
#include "ostrel/user-management/Service.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::SystemService {

namespace {
// Cut off without a check, so every key in the factory table has to begin with this prefix:
// "service_tag-cache" is looked up as "tag-cache".
constexpr std::size_t SERVICE_KEY_PREFIX_LENGTH = 8;  // "service_"
}

// The factory of every service the program knows, by its configuration key.
StaticServiceLoader::StaticServiceLoader()
    : factories{
          {"service_tag-cache", &TagCache::Service::create},
          {"service_tag-definition-store", &TagDefinitionStore::Service::create},
          {"service_project-streamer", &ProjectStreamer::ServicePImpl::create},
          // Not a service: its flags switch the host's own system-state web servers.
          {"service_system-webserver", [] { return std::shared_ptr<IService>(); }},
          {"service_alert-notifier", &AlertNotifier::Service::create},
          {"service_driver-brimset-studio", &DriverBrimsetStudio::ServicePImpl::create},
          {"service_driver-brimset-web", &DriverBrimsetWeb::ServicePImpl::create},
          {"service_driver-cp8050", &DriverCp8050::ServicePImpl::create},
          {"service_driver-modbus", &DriverModbus::ServicePImpl::create},
          {"service_driver-opcua", &DriverOpcua::ServicePImpl::create},
          {"service_data-logger", &DataLogger::Service::create},
          {"service_data-management", &DataManagement::Service::create},
          {"service_grpc-connector", &gRPCConnector::ServicePImpl::create},
          {"service_user-management", &UserManagement::Service::create},
          {"service_scripter", &Scripter::Service::create},
          {"service_tag-editor-webserver", &TagEditorWebserver::ServicePImpl::create},
          {"service_tessal-webserver", &TessalWebserver::Service::create},
      } {}

// Groups the keys by load order in a std::map, whose ascending iteration does the sorting. Keys
// with the same order keep the sequence in which the factory table yields them: orders 5, 1, 5 for
// keys a, b, c give b, a, c.
std::vector<std::string> StaticServiceLoader::sortFactoryMapByLoadOrder(
    ConfigurationMap const& globalConfiguration) const {
    ServiceConfiguration const flagsOf(globalConfiguration);
    std::map<int, std::vector<std::string>> byLoadOrder;
    for (auto const& [key, factory] : factories) {
        auto const name = key.substr(SERVICE_KEY_PREFIX_LENGTH);
        int const flags = flagsOf.getServiceFlags(name);
        // Tested before the flags are interpreted, since a negative value carries no load order.
        // Only this service is left out; the rest still load.
        if (flags < 0) {
            spdlog::error("system: Missing configuration for service {}. Service is not loaded.", name);
            continue;
        }
        if (!ServiceConfiguration::isLoaded(flags)) {
            continue;
        }
        byLoadOrder[ServiceConfiguration::loadOrder(flags)].push_back(key);
    }
    std::vector<std::string> keys;
    for (auto& [order, sameOrder] : byLoadOrder) {
        keys.insert(keys.end(), sameOrder.begin(), sameOrder.end());
    }
    return keys;
}

// A factory may return an empty pointer, as the one for "service_system-webserver" does. It is
// dropped here because logLoadedServices and ServiceStore dereference every entry unchecked, so
// the list can be shorter than the keys.
void StaticServiceLoader::loadEnabledServices(std::vector<std::shared_ptr<IService>>& services,
                                              std::vector<std::string> const& keys) const {
    for (auto const& key : keys) {
        if (auto service = factories.at(key)()) {
            services.push_back(std::move(service));
        }
    }
}

void StaticServiceLoader::logLoadedServices(std::vector<std::shared_ptr<IService>> const& services) const {
    for (auto const& service : services) {
        spdlog::info("system: Loaded service {}", service->serviceName());
    }
}

// If a factory throws, the exception passes through and no partial list is returned; ServiceStore
// replaces its own list only after this call succeeds.
std::vector<std::shared_ptr<IService>> StaticServiceLoader::load(ConfigurationMap const& globalConfiguration) {
    auto const keys = sortFactoryMapByLoadOrder(globalConfiguration);
    std::vector<std::shared_ptr<IService>> services;
    services.reserve(keys.size());
    loadEnabledServices(services, keys);
    logLoadedServices(services);
    return services;
}

}  // namespace OstrelIot::SystemService
