/*
 * Gives the services one object through which they reach each other by interface alone. The
 * proxies arrive complete through the constructor and stay in private pointers; start then gives
 * them their targets from the loaded services, and after that a call goes from a getter to the
 * proxy and on to what is bound behind it. The order is therefore construction, start, then the
 * start of the services. No proxy class is named here, so code that includes this header depends
 * on the interfaces and not on how the calls are passed on.
 */
#pragma once

#include "ostrel/broker/IBroker.hpp"

namespace OstrelIot::SystemService {

// The one broker of the process: holds one proxy per broker interface, made
// once by the composition root, and binds them to the loaded services.
class Broker : public IBroker {
public:
    // Each parameter has a member of the same name and type, declared in the same order. The
    // interface types differ, so two swapped arguments fail to compile unless one pointer type
    // converts to the other. A new broker interface needs a parameter here, a member and a getter,
    // and start has to bind it if its proxy takes targets.
    Broker(std::shared_ptr<ITagService> tagService, std::shared_ptr<ITagCacheService> tagCacheService,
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
           std::shared_ptr<ITessalWebserverService> tessalWebserverService,
           std::shared_ptr<IScripterService> scripterService,
           std::shared_ptr<IScripterUpdateHandler> scripterUpdateHandler,
           std::shared_ptr<ISessionClosedHandler> sessionClosedHandler,
           std::shared_ptr<IUserManagementService> userManagementService,
           std::shared_ptr<ISystemStateWebserverService> systemStateWebserverService,
           std::shared_ptr<IDataManagementService> dataManagementService,
           std::shared_ptr<IDataManagementUpdateHandler> dataManagementUpdateHandler,
           std::shared_ptr<IDataManagementDefinitionUpdatedHandler> dataManagementDefinitionUpdatedHandler,
           std::shared_ptr<IAlertsInitializedHandler> alertsInitializedHandler,
           std::shared_ptr<ISystemRestartStatusHandler> systemRestartStatusHandler,
           std::shared_ptr<IDataManagementInitializedHandler> dataManagementInitializedHandler);

    // Rebuilds every target list from the given services. It runs before the
    // services start; the lists are only read afterwards.
    void start(std::vector<std::shared_ptr<IService>> const& services) override;

    // The getters return the pointer by value, so a caller shares ownership and the proxy it got
    // stays alive even after the broker is gone. They are in another order than the constructor's
    // parameters, so do not line up arguments by this list.
    std::shared_ptr<ISystemRestartStatusHandler> getSystemRestartStatusHandler() override;
    std::shared_ptr<IServiceManagementService> getServiceManagementService() override;
    // The proxy for this interface looks for targets of another type, IConnectionConfigurable, and
    // finds one by its service name, so a driver service need not implement the interface returned
    // here.
    std::shared_ptr<IConnectionConfiguratorService> getConnectionConfiguratorService() override;
    std::shared_ptr<ITrustedServerCertificatesConfiguratorService> getTrustedServerCertificatesConfiguratorService()
        override;
    std::shared_ptr<ITagService> getTagService() override;
    std::shared_ptr<ITagCacheService> getTagCacheService() override;
    std::shared_ptr<ITagUpdatedHandler> getTagUpdatedHandler() override;
    std::shared_ptr<ITagDefinitionService> getTagDefinitionService() override;
    // Tag definitions and logger definitions each have two separate proxies, a detail handler and
    // a plain one; choose by the interface whose methods are needed.
    std::shared_ptr<ITagDefinitionUpdatedDetailHandler> getTagDefinitionUpdatedDetailHandler() override;
    // The name has the plural Definitions where the type and the member have the singular; it must
    // match the spelling in IBroker, or override fails to compile.
    std::shared_ptr<ITagDefinitionUpdatedHandler> getTagDefinitionsUpdatedHandler() override;
    std::shared_ptr<IProjectUpdatedHandler> getProjectUpdatedHandler() override;
    std::shared_ptr<IDataLoggerService> getDataLoggerService() override;
    std::shared_ptr<ILoggerDefinitionUpdatedHandler> getLoggerDefinitionUpdatedHandler() override;
    std::shared_ptr<ILoggerDefinitionUpdatedDetailHandler> getLoggerDefinitionUpdatedDetailHandler() override;
    // The alert proxies are split by direction: this one takes requests and queries, while the
    // three handlers after it carry notifications that return nothing to the caller.
    std::shared_ptr<IAlertService> getAlertService() override;
    std::shared_ptr<IAlertUpdateHandler> getAlertUpdateHandler() override;
    std::shared_ptr<IAlertDefinitionUpdatedHandler> getAlertDefinitionUpdatedHandler() override;
    std::shared_ptr<IAlertsInitializedHandler> getAlertsInitializedHandler() override;
    std::shared_ptr<ITessalWebserverService> getTessalWebserverService() override;
    std::shared_ptr<ISessionClosedHandler> getSessionClosedHandler() override;
    // BrokerSystemStateWebserverService implements this interface directly, without
    // BrokerServiceBase, and reads a port record, so it does not depend on a target being bound by
    // start.
    std::shared_ptr<ISystemStateWebserverService> getSystemStateWebserverService() override;
    std::shared_ptr<IScripterService> getScripterService() override;
    std::shared_ptr<IScripterUpdateHandler> getScripterUpdateHandler() override;
    std::shared_ptr<IUserManagementService> getUserManagementService() override;
    std::shared_ptr<IDataManagementService> getDataManagementService() override;
    std::shared_ptr<IDataManagementUpdateHandler> getDataManagementUpdateHandler() override;
    std::shared_ptr<IDataManagementDefinitionUpdatedHandler> getDataManagementDefinitionUpdatedHandler() override;
    std::shared_ptr<IDataManagementInitializedHandler> getDataManagementInitializedHandler() override;

private:
    // The broker owns its proxies, and the services hold the broker, so a proxy that owned the
    // service store in turn would close a cycle and none of them would be freed; that is why the
    // proxies hold the store weakly. Members are initialised in the order declared here, whatever
    // order an initialiser list has.
    std::shared_ptr<ITagService> tagService;
    std::shared_ptr<ITagCacheService> tagCacheService;
    std::shared_ptr<ITagDefinitionService> tagDefinitionService;
    std::shared_ptr<IProjectUpdatedHandler> projectUpdatedHandler;
    std::shared_ptr<IDataLoggerService> dataLoggerService;
    std::shared_ptr<IServiceManagementService> serviceManagementService;
    std::shared_ptr<IConnectionConfiguratorService> connectionConfiguratorService;
    std::shared_ptr<ITagUpdatedHandler> tagUpdatedHandler;
    std::shared_ptr<ITagDefinitionUpdatedDetailHandler> tagDefinitionUpdatedDetailHandler;
    std::shared_ptr<ITagDefinitionUpdatedHandler> tagDefinitionUpdatedHandler;
    std::shared_ptr<ILoggerDefinitionUpdatedHandler> loggerDefinitionUpdatedHandler;
    std::shared_ptr<ITrustedServerCertificatesConfiguratorService> trustedServerCertificatesConfiguratorService;
    std::shared_ptr<ILoggerDefinitionUpdatedDetailHandler> loggerDefinitionUpdatedDetailHandler;
    std::shared_ptr<IAlertService> alertService;
    std::shared_ptr<IAlertUpdateHandler> alertUpdateHandler;
    std::shared_ptr<IAlertDefinitionUpdatedHandler> alertDefinitionUpdatedHandler;
    std::shared_ptr<ITessalWebserverService> tessalWebserverService;
    std::shared_ptr<IScripterService> scripterService;
    std::shared_ptr<IScripterUpdateHandler> scripterUpdateHandler;
    std::shared_ptr<ISessionClosedHandler> sessionClosedHandler;
    std::shared_ptr<IUserManagementService> userManagementService;
    std::shared_ptr<ISystemStateWebserverService> systemStateWebserverService;
    std::shared_ptr<IDataManagementService> dataManagementService;
    std::shared_ptr<IDataManagementUpdateHandler> dataManagementUpdateHandler;
    std::shared_ptr<IDataManagementDefinitionUpdatedHandler> dataManagementDefinitionUpdatedHandler;
    std::shared_ptr<IAlertsInitializedHandler> alertsInitializedHandler;
    std::shared_ptr<ISystemRestartStatusHandler> systemRestartStatusHandler;
    // Declared last, so it is released first when the broker goes; a proxy is destroyed at that
    // point only if no caller still holds a pointer from its getter.
    std::shared_ptr<IDataManagementInitializedHandler> dataManagementInitializedHandler;
};

}  // namespace OstrelIot::SystemService
