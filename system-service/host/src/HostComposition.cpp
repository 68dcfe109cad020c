#include "ostrel/host/HostComposition.hpp"

#include "ostrel/broker/BrokerAlertDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/BrokerAlertService.hpp"
#include "ostrel/broker/BrokerAlertUpdateHandler.hpp"
#include "ostrel/broker/BrokerAlertsInitializedHandler.hpp"
#include "ostrel/broker/BrokerConnectionConfiguratorService.hpp"
#include "ostrel/broker/BrokerDataManagementDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/BrokerDataManagementInitializedHandler.hpp"
#include "ostrel/broker/BrokerDataManagementService.hpp"
#include "ostrel/broker/BrokerDataManagementUpdateHandler.hpp"
#include "ostrel/broker/BrokerLoggerDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/BrokerLoggerDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/BrokerLoggerService.hpp"
#include "ostrel/broker/BrokerProjectUpdatedHandler.hpp"
#include "ostrel/broker/BrokerScripterService.hpp"
#include "ostrel/broker/BrokerScripterUpdateHandler.hpp"
#include "ostrel/broker/BrokerServiceManagementService.hpp"
#include "ostrel/broker/BrokerSessionClosedHandler.hpp"
#include "ostrel/broker/BrokerSystemRestartStatusHandler.hpp"
#include "ostrel/broker/BrokerSystemStateWebserverService.hpp"
#include "ostrel/broker/BrokerTagCacheService.hpp"
#include "ostrel/broker/BrokerTagDefinitionStoreService.hpp"
#include "ostrel/broker/BrokerTagDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/BrokerTagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/BrokerTagService.hpp"
#include "ostrel/broker/BrokerTagUpdatedHandler.hpp"
#include "ostrel/broker/BrokerTessalWebserverService.hpp"
#include "ostrel/broker/BrokerTrustedServerCertificatesConfiguratorService.hpp"
#include "ostrel/broker/BrokerUserManagementService.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/host/StaticServiceLoader.hpp"
#include "ostrel/system-state/SystemStateComposition.hpp"

namespace OstrelIot::SystemService {

namespace {

std::unique_ptr<ProjectHelper> newProjectHelper() {
    return std::make_unique<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                           std::make_unique<DirectoryHelper>());
}

}  // namespace

std::unique_ptr<ConfigurationLoader> newConfigurationLoader() {
    return std::make_unique<ConfigurationLoader>(std::make_unique<FileHandling>(), newProjectHelper(),
                                                 std::make_unique<DirectoryHelper>());
}

ServiceConfigurator newServiceConfigurator() {
    return ServiceConfigurator(std::make_unique<FileHandling>(), newProjectHelper());
}

Host composeHost(std::shared_ptr<ServiceAsioHandler> systemLoop) {
    return composeHost(std::move(systemLoop), std::make_unique<StaticServiceLoader>());
}

Host composeHost(std::shared_ptr<ServiceAsioHandler> systemLoop, std::unique_ptr<IServiceLoader> serviceLoader) {
    Host host;
    host.systemLoop = std::move(systemLoop);
    host.portStore = std::make_shared<WebserverPortStore>();
    host.serviceStore = std::make_shared<ServiceStore>(newServiceConfigurator(), newConfigurationLoader(),
                                                       std::move(serviceLoader));

    auto const& loop = host.systemLoop;
    auto const& store = host.serviceStore;
    host.broker = std::make_shared<Broker>(
        std::make_shared<BrokerTagService>(), std::make_shared<BrokerTagCacheService>(),
        std::make_shared<BrokerTagDefinitionStoreService>(),
        std::make_shared<BrokerProjectUpdatedHandler>(newProjectHelper(), store, loop),
        std::make_shared<BrokerLoggerService>(),
        std::make_shared<BrokerServiceManagementService>(newConfigurationLoader(), store, loop),
        std::make_shared<BrokerConnectionConfiguratorService>(
            std::make_unique<ServiceConfigurator>(newServiceConfigurator())),
        std::make_shared<BrokerTagUpdatedHandler>(), std::make_shared<BrokerTagDefinitionUpdatedDetailHandler>(),
        std::make_shared<BrokerTagDefinitionUpdatedHandler>(loop, store),
        std::make_shared<BrokerLoggerDefinitionUpdatedHandler>(),
        std::make_shared<BrokerTrustedServerCertificatesConfiguratorService>(),
        std::make_shared<BrokerLoggerDefinitionUpdatedDetailHandler>(), std::make_shared<BrokerAlertService>(),
        std::make_shared<BrokerAlertUpdateHandler>(), std::make_shared<BrokerAlertDefinitionUpdatedHandler>(),
        std::make_shared<BrokerTessalWebserverService>(), std::make_shared<BrokerScripterService>(),
        std::make_shared<BrokerScripterUpdateHandler>(), std::make_shared<BrokerSessionClosedHandler>(),
        std::make_shared<BrokerUserManagementService>(),
        std::make_shared<BrokerSystemStateWebserverService>(host.portStore),
        std::make_shared<BrokerDataManagementService>(), std::make_shared<BrokerDataManagementUpdateHandler>(),
        std::make_shared<BrokerDataManagementDefinitionUpdatedHandler>(),
        std::make_shared<BrokerAlertsInitializedHandler>(), std::make_shared<BrokerSystemRestartStatusHandler>(),
        std::make_shared<BrokerDataManagementInitializedHandler>());

    auto webservers = composeSystemStateWebservers(host.broker, host.portStore, loop, newConfigurationLoader());
    host.systemService = std::make_unique<SystemService>(host.broker, host.serviceStore, loop,
                                                         std::make_unique<DirectoryHelper>(), newConfigurationLoader(),
                                                         std::move(webservers.http), std::move(webservers.https));
    return host;
}

}  // namespace OstrelIot::SystemService
