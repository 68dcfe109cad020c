#include "ostrel/broker/BrokerComposition.hpp"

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

namespace OstrelIot::SystemService {

std::shared_ptr<Broker> createBroker(BrokerHostParts parts) {
    auto const connectionGenerations = std::make_shared<ConnectionGenerations>();
    return std::make_shared<Broker>(
        std::make_shared<BrokerTagService>(),
        std::make_shared<BrokerTagCacheService>(),
        std::make_shared<BrokerTagDefinitionStoreService>(),
        std::make_shared<BrokerProjectUpdatedHandler>(std::move(parts.projectHelper), parts.serviceStore,
                                                      parts.systemLoop),
        std::make_shared<BrokerLoggerService>(),
        std::make_shared<BrokerServiceManagementService>(std::move(parts.configurationLoader),
                                                         parts.serviceStore, parts.systemLoop,
                                                         connectionGenerations),
        std::make_shared<BrokerConnectionConfiguratorService>(std::move(parts.serviceConfigurator),
                                                              connectionGenerations),
        std::make_shared<BrokerTagUpdatedHandler>(),
        std::make_shared<BrokerTagDefinitionUpdatedDetailHandler>(),
        std::make_shared<BrokerTagDefinitionUpdatedHandler>(parts.systemLoop, parts.serviceStore),
        std::make_shared<BrokerLoggerDefinitionUpdatedHandler>(),
        std::make_shared<BrokerTrustedServerCertificatesConfiguratorService>(),
        std::make_shared<BrokerLoggerDefinitionUpdatedDetailHandler>(),
        std::make_shared<BrokerAlertService>(),
        std::make_shared<BrokerAlertUpdateHandler>(),
        std::make_shared<BrokerAlertDefinitionUpdatedHandler>(),
        std::make_shared<BrokerTessalWebserverService>(),
        std::make_shared<BrokerScripterService>(),
        std::make_shared<BrokerScripterUpdateHandler>(),
        std::make_shared<BrokerSessionClosedHandler>(),
        std::make_shared<BrokerUserManagementService>(),
        std::make_shared<BrokerSystemStateWebserverService>(parts.webserverPorts, parts.systemPasswordThrottle),
        std::make_shared<BrokerDataManagementService>(),
        std::make_shared<BrokerDataManagementUpdateHandler>(),
        std::make_shared<BrokerDataManagementDefinitionUpdatedHandler>(),
        std::make_shared<BrokerAlertsInitializedHandler>(),
        std::make_shared<BrokerSystemRestartStatusHandler>(),
        std::make_shared<BrokerDataManagementInitializedHandler>());
}

}  // namespace OstrelIot::SystemService
