/*
 * Holds one proxy per broker interface and hands them out, so that services reach one another
 * without knowing who implements what. The constructor only stores the proxies; start then
 * searches the loaded services by type and gives the proxies their weak target lists. A later call
 * goes from a getter to the proxy and on to its targets. start must finish before the services
 * run, because the lists are written and read without a lock.
 */
#include "ostrel/host/broker/Broker.hpp"

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITrustedServerCertificatesConfigurable.hpp"

namespace OstrelIot::SystemService {

// In the initialisers the name inside std::move is the parameter, which hides the member of the
// same name. Members are initialised in the order the class declares them, not in the order listed
// here; that does no harm, as no initialiser reads another member.
Broker::Broker(
    std::shared_ptr<ITagService> tagService, std::shared_ptr<ITagCacheService> tagCacheService,
    std::shared_ptr<ITagDefinitionService> tagDefinitionService,
    std::shared_ptr<IProjectUpdatedHandler> projectUpdatedHandler,
    std::shared_ptr<IDataLoggerService> dataLoggerService,
    std::shared_ptr<IServiceManagementService> serviceManagementService,
    std::shared_ptr<IConnectionConfiguratorService> connectionConfiguratorService,
    std::shared_ptr<ITagUpdatedHandler> tagUpdatedHandler,
    std::shared_ptr<ITagDefinitionUpdatedDetailHandler> tagDefinitionUpdatedDetailHandler,
    std::shared_ptr<ITagDefinitionUpdatedHandler> tagDefinitionUpdatedHandler,
    std::shared_ptr<ILoggerDefinitionUpdatedHandler> loggerDefinitionUpdatedHandler,
    std::shared_ptr<ITrustedServerCertificatesConfiguratorService> trustedServerCertificatesConfiguratorService,
    std::shared_ptr<ILoggerDefinitionUpdatedDetailHandler> loggerDefinitionUpdatedDetailHandler,
    std::shared_ptr<IAlertService> alertService, std::shared_ptr<IAlertUpdateHandler> alertUpdateHandler,
    std::shared_ptr<IAlertDefinitionUpdatedHandler> alertDefinitionUpdatedHandler,
    std::shared_ptr<ITessalWebserverService> tessalWebserverService, std::shared_ptr<IScripterService> scripterService,
    std::shared_ptr<IScripterUpdateHandler> scripterUpdateHandler,
    std::shared_ptr<ISessionClosedHandler> sessionClosedHandler,
    std::shared_ptr<IUserManagementService> userManagementService,
    std::shared_ptr<ISystemStateWebserverService> systemStateWebserverService,
    std::shared_ptr<IDataManagementService> dataManagementService,
    std::shared_ptr<IDataManagementUpdateHandler> dataManagementUpdateHandler,
    std::shared_ptr<IDataManagementDefinitionUpdatedHandler> dataManagementDefinitionUpdatedHandler,
    std::shared_ptr<IAlertsInitializedHandler> alertsInitializedHandler,
    std::shared_ptr<ISystemRestartStatusHandler> systemRestartStatusHandler,
    std::shared_ptr<IDataManagementInitializedHandler> dataManagementInitializedHandler)
    : tagService(std::move(tagService)),
      tagCacheService(std::move(tagCacheService)),
      tagDefinitionService(std::move(tagDefinitionService)),
      projectUpdatedHandler(std::move(projectUpdatedHandler)),
      dataLoggerService(std::move(dataLoggerService)),
      serviceManagementService(std::move(serviceManagementService)),
      connectionConfiguratorService(std::move(connectionConfiguratorService)),
      tagUpdatedHandler(std::move(tagUpdatedHandler)),
      tagDefinitionUpdatedDetailHandler(std::move(tagDefinitionUpdatedDetailHandler)),
      tagDefinitionUpdatedHandler(std::move(tagDefinitionUpdatedHandler)),
      loggerDefinitionUpdatedHandler(std::move(loggerDefinitionUpdatedHandler)),
      trustedServerCertificatesConfiguratorService(std::move(trustedServerCertificatesConfiguratorService)),
      loggerDefinitionUpdatedDetailHandler(std::move(loggerDefinitionUpdatedDetailHandler)),
      alertService(std::move(alertService)),
      alertUpdateHandler(std::move(alertUpdateHandler)),
      alertDefinitionUpdatedHandler(std::move(alertDefinitionUpdatedHandler)),
      tessalWebserverService(std::move(tessalWebserverService)),
      scripterService(std::move(scripterService)),
      scripterUpdateHandler(std::move(scripterUpdateHandler)),
      sessionClosedHandler(std::move(sessionClosedHandler)),
      userManagementService(std::move(userManagementService)),
      systemStateWebserverService(std::move(systemStateWebserverService)),
      dataManagementService(std::move(dataManagementService)),
      dataManagementUpdateHandler(std::move(dataManagementUpdateHandler)),
      dataManagementDefinitionUpdatedHandler(std::move(dataManagementDefinitionUpdatedHandler)),
      alertsInitializedHandler(std::move(alertsInitializedHandler)),
      systemRestartStatusHandler(std::move(systemRestartStatusHandler)),
      dataManagementInitializedHandler(std::move(dataManagementInitializedHandler)) {}

// The type tests happen here, once: a call on a proxy never searches.
void Broker::start(std::vector<std::shared_ptr<IService>> const& services) {
    // T defaults to the proxy's interface, and matches keep the load order. With services A, B, C
    // of which A and C implement ITagService, the targets are A then C: callAll reaches both,
    // getFirst asks only A. A second start would replace the list, not extend it.
    createBrokerService(services, tagService);
    createBrokerService(services, tagCacheService);
    createBrokerService(services, tagDefinitionService);
    // The proxy does this work itself on the "system" loop, so it does not depend on finding a
    // target here.
    createBrokerService(services, projectUpdatedHandler);
    createBrokerService(services, dataLoggerService);
    // T must be spelled out and match the proxy's base class. With the default T the cast in
    // createBrokerService would give null and the proxy would silently keep an empty list. As T is
    // the list's own type, every non-null service becomes a target without a cast.
    createBrokerService<IServiceManagementService, IService>(services, serviceManagementService);
    // The targets implement a different interface from the proxy's: callers use the configurator,
    // which works on the services that are IConnectionConfigurable.
    createBrokerService<IConnectionConfiguratorService, IConnectionConfigurable>(services,
                                                                                 connectionConfiguratorService);
    createBrokerService(services, tagUpdatedHandler);
    createBrokerService(services, tagDefinitionUpdatedDetailHandler);
    // These are the subscribers only; the service store is told separately, by a step the proxy
    // queues on the "system" loop.
    createBrokerService(services, tagDefinitionUpdatedHandler);
    createBrokerService(services, loggerDefinitionUpdatedHandler);
    // Again T differs from I: the proxy's methods take a service name, while the targets are the
    // services that keep certificates.
    createBrokerService<ITrustedServerCertificatesConfiguratorService, ITrustedServerCertificatesConfigurable>(
        services, trustedServerCertificatesConfiguratorService);
    createBrokerService(services, loggerDefinitionUpdatedDetailHandler);
    createBrokerService(services, alertService);
    createBrokerService(services, alertUpdateHandler);
    createBrokerService(services, alertDefinitionUpdatedHandler);
    createBrokerService(services, tessalWebserverService);
    createBrokerService(services, scripterService);
    createBrokerService(services, scripterUpdateHandler);
    createBrokerService(services, sessionClosedHandler);
    createBrokerService(services, userManagementService);
    // systemStateWebserverService has no call in this method: its proxy answers from its own
    // stores and is not a BrokerServiceBase, so there is no target list to fill.
    createBrokerService(services, dataManagementService);
    createBrokerService(services, dataManagementUpdateHandler);
    createBrokerService(services, dataManagementDefinitionUpdatedHandler);
    createBrokerService(services, alertsInitializedHandler);
    createBrokerService(services, systemRestartStatusHandler);
    // A new broker interface needs its own call in this method. Without it the proxy's list stays
    // empty: callAll does nothing and getFirst returns a value-initialised result, with no error
    // to show for it.
    createBrokerService(services, dataManagementInitializedHandler);
}

// Like the other getters, returns a shared pointer to the proxy, not to a service. The proxy stays
// the same object across start, so a pointer fetched earlier sees the targets once they are set.
std::shared_ptr<ISystemRestartStatusHandler> Broker::getSystemRestartStatusHandler() {
    return systemRestartStatusHandler;
}

std::shared_ptr<IServiceManagementService> Broker::getServiceManagementService() { return serviceManagementService; }

std::shared_ptr<IConnectionConfiguratorService> Broker::getConnectionConfiguratorService() {
    return connectionConfiguratorService;
}

std::shared_ptr<ITrustedServerCertificatesConfiguratorService>
Broker::getTrustedServerCertificatesConfiguratorService() {
    return trustedServerCertificatesConfiguratorService;
}

// If the proxy is a BrokerTagService, a dynamic cast of this pointer also reaches ITagWriteCheck
// and ITagDefinitionCheck.
std::shared_ptr<ITagService> Broker::getTagService() { return tagService; }

std::shared_ptr<ITagCacheService> Broker::getTagCacheService() { return tagCacheService; }

// Dispatch runs on the publisher's thread, so a slow subscriber holds up the publisher and the
// subscribers after it.
std::shared_ptr<ITagUpdatedHandler> Broker::getTagUpdatedHandler() { return tagUpdatedHandler; }

std::shared_ptr<ITagDefinitionService> Broker::getTagDefinitionService() { return tagDefinitionService; }

std::shared_ptr<ITagDefinitionUpdatedDetailHandler> Broker::getTagDefinitionUpdatedDetailHandler() {
    return tagDefinitionUpdatedDetailHandler;
}

// Hands out the handler for whole lists; changes of one definition with their update type go
// through getTagDefinitionUpdatedDetailHandler.
std::shared_ptr<ITagDefinitionUpdatedHandler> Broker::getTagDefinitionsUpdatedHandler() {
    return tagDefinitionUpdatedHandler;
}

// Calls on this handler return before the switch or deletion is done; the result comes through
// Done.
std::shared_ptr<IProjectUpdatedHandler> Broker::getProjectUpdatedHandler() { return projectUpdatedHandler; }

std::shared_ptr<IDataLoggerService> Broker::getDataLoggerService() { return dataLoggerService; }

std::shared_ptr<ILoggerDefinitionUpdatedHandler> Broker::getLoggerDefinitionUpdatedHandler() {
    return loggerDefinitionUpdatedHandler;
}

std::shared_ptr<ILoggerDefinitionUpdatedDetailHandler> Broker::getLoggerDefinitionUpdatedDetailHandler() {
    return loggerDefinitionUpdatedDetailHandler;
}

std::shared_ptr<IAlertService> Broker::getAlertService() { return alertService; }

std::shared_ptr<IAlertUpdateHandler> Broker::getAlertUpdateHandler() { return alertUpdateHandler; }

std::shared_ptr<IAlertDefinitionUpdatedHandler> Broker::getAlertDefinitionUpdatedHandler() {
    return alertDefinitionUpdatedHandler;
}

std::shared_ptr<IAlertsInitializedHandler> Broker::getAlertsInitializedHandler() { return alertsInitializedHandler; }

std::shared_ptr<ITessalWebserverService> Broker::getTessalWebserverService() { return tessalWebserverService; }

std::shared_ptr<ISessionClosedHandler> Broker::getSessionClosedHandler() { return sessionClosedHandler; }

// Usable without start, as no target is involved; a port reads 0 until its server listens.
std::shared_ptr<ISystemStateWebserverService> Broker::getSystemStateWebserverService() {
    return systemStateWebserverService;
}

std::shared_ptr<IScripterService> Broker::getScripterService() { return scripterService; }

std::shared_ptr<IScripterUpdateHandler> Broker::getScripterUpdateHandler() { return scripterUpdateHandler; }

// With no user management loaded the pointer still leads to the proxy, so a caller must look at
// the answer's code, not at the pointer.
std::shared_ptr<IUserManagementService> Broker::getUserManagementService() { return userManagementService; }

std::shared_ptr<IDataManagementService> Broker::getDataManagementService() { return dataManagementService; }

std::shared_ptr<IDataManagementUpdateHandler> Broker::getDataManagementUpdateHandler() {
    return dataManagementUpdateHandler;
}

std::shared_ptr<IDataManagementDefinitionUpdatedHandler> Broker::getDataManagementDefinitionUpdatedHandler() {
    return dataManagementDefinitionUpdatedHandler;
}

// Separate from the definition-updated handler: this one also carries the items and has its own
// call for views.
std::shared_ptr<IDataManagementInitializedHandler> Broker::getDataManagementInitializedHandler() {
    return dataManagementInitializedHandler;
}

}  // namespace OstrelIot::SystemService
