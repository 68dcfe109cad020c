/*
 * Builds the brokers and joins them in one Broker, which is what the caller gets back. Brokers
 * without dependencies are made empty, while the others take what they need from the host's parts.
 * The project, service management and tag definition brokers work on the same service store and
 * system loop, and service management shares its connection generations with the connection
 * configurator.
 */
#include "ostrel/host/broker/BrokerComposition.hpp"

#include "ostrel/host/broker/BrokerAlertDefinitionUpdatedHandler.hpp"
#include "ostrel/host/broker/BrokerAlertService.hpp"
#include "ostrel/host/broker/BrokerAlertUpdateHandler.hpp"
#include "ostrel/host/broker/BrokerAlertsInitializedHandler.hpp"
#include "ostrel/host/broker/BrokerConnectionConfiguratorService.hpp"
#include "ostrel/host/broker/BrokerDataManagementDefinitionUpdatedHandler.hpp"
#include "ostrel/host/broker/BrokerDataManagementInitializedHandler.hpp"
#include "ostrel/host/broker/BrokerDataManagementService.hpp"
#include "ostrel/host/broker/BrokerDataManagementUpdateHandler.hpp"
#include "ostrel/host/broker/BrokerLoggerDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/host/broker/BrokerLoggerDefinitionUpdatedHandler.hpp"
#include "ostrel/host/broker/BrokerLoggerService.hpp"
#include "ostrel/host/broker/BrokerProjectUpdatedHandler.hpp"
#include "ostrel/host/broker/BrokerScripterService.hpp"
#include "ostrel/host/broker/BrokerScripterUpdateHandler.hpp"
#include "ostrel/host/broker/BrokerServiceManagementService.hpp"
#include "ostrel/host/broker/BrokerSessionClosedHandler.hpp"
#include "ostrel/host/broker/BrokerSystemRestartStatusHandler.hpp"
#include "ostrel/host/broker/BrokerSystemStateWebserverService.hpp"
#include "ostrel/host/broker/BrokerTagCacheService.hpp"
#include "ostrel/host/broker/BrokerTagDefinitionStoreService.hpp"
#include "ostrel/host/broker/BrokerTagDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/host/broker/BrokerTagDefinitionUpdatedHandler.hpp"
#include "ostrel/host/broker/BrokerTagService.hpp"
#include "ostrel/host/broker/BrokerTagUpdatedHandler.hpp"
#include "ostrel/host/broker/BrokerTessalWebserverService.hpp"
#include "ostrel/host/broker/BrokerTrustedServerCertificatesConfiguratorService.hpp"
#include "ostrel/host/broker/BrokerUserManagementService.hpp"

namespace OstrelIot::SystemService {

// Taken by value, so that the parts held by unique ownership can be moved out of it into the
// brokers; a caller that gives up its parts passes them with std::move.
std::shared_ptr<Broker> createBroker(BrokerHostParts parts) {
    // One object for two brokers: the connection configurator writes the project file and sets the
    // driver as one step of it. With an object each, the two brokers would no longer see each
    // other's steps, and a change through one could interleave with a change through the other.
    auto const connectionGenerations = std::make_shared<ConnectionGenerations>();
    // The arguments are matched by position, so a new broker goes where the constructor of Broker
    // expects it. C++ does not fix the order in which they are evaluated, so a part may be moved
    // only when a single broker uses it, as with projectHelper, configurationLoader and
    // serviceConfigurator. serviceStore and systemLoop go to three brokers each and are copied:
    // moving one of them could leave another broker with a null pointer.
    return std::make_shared<Broker>(
        std::make_shared<BrokerTagService>(), std::make_shared<BrokerTagCacheService>(),
        std::make_shared<BrokerTagDefinitionStoreService>(),
        std::make_shared<BrokerProjectUpdatedHandler>(std::move(parts.projectHelper), parts.serviceStore,
                                                      parts.systemLoop),
        std::make_shared<BrokerLoggerService>(),
        std::make_shared<BrokerServiceManagementService>(std::move(parts.configurationLoader), parts.serviceStore,
                                                         parts.systemLoop, connectionGenerations),
        std::make_shared<BrokerConnectionConfiguratorService>(std::move(parts.serviceConfigurator),
                                                              connectionGenerations),
        std::make_shared<BrokerTagUpdatedHandler>(), std::make_shared<BrokerTagDefinitionUpdatedDetailHandler>(),
        std::make_shared<BrokerTagDefinitionUpdatedHandler>(parts.systemLoop, parts.serviceStore),
        std::make_shared<BrokerLoggerDefinitionUpdatedHandler>(),
        std::make_shared<BrokerTrustedServerCertificatesConfiguratorService>(),
        std::make_shared<BrokerLoggerDefinitionUpdatedDetailHandler>(), std::make_shared<BrokerAlertService>(),
        std::make_shared<BrokerAlertUpdateHandler>(), std::make_shared<BrokerAlertDefinitionUpdatedHandler>(),
        std::make_shared<BrokerTessalWebserverService>(), std::make_shared<BrokerScripterService>(),
        std::make_shared<BrokerScripterUpdateHandler>(), std::make_shared<BrokerSessionClosedHandler>(),
        std::make_shared<BrokerUserManagementService>(),
        std::make_shared<BrokerSystemStateWebserverService>(parts.webserverPorts, parts.systemPasswordThrottle,
                                                            parts.clientBudgets),
        std::make_shared<BrokerDataManagementService>(), std::make_shared<BrokerDataManagementUpdateHandler>(),
        std::make_shared<BrokerDataManagementDefinitionUpdatedHandler>(),
        std::make_shared<BrokerAlertsInitializedHandler>(), std::make_shared<BrokerSystemRestartStatusHandler>(),
        std::make_shared<BrokerDataManagementInitializedHandler>());
}

}  // namespace OstrelIot::SystemService
