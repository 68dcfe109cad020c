#pragma once

#include "ostrel/broker/IAlertDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/IAlertUpdateHandler.hpp"
#include "ostrel/broker/IAlertsInitializedHandler.hpp"
#include "ostrel/broker/IConnectionConfiguratorService.hpp"
#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/broker/IDataManagementDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/IDataManagementInitializedHandler.hpp"
#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/broker/IDataManagementUpdateHandler.hpp"
#include "ostrel/broker/ILoggerDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/ILoggerDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/IProjectUpdatedHandler.hpp"
#include "ostrel/broker/IScripterService.hpp"
#include "ostrel/broker/IScripterUpdateHandler.hpp"
#include "ostrel/broker/IServiceManagementService.hpp"
#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ISystemRestartStatusHandler.hpp"
#include "ostrel/broker/ISystemStateWebserverService.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/broker/ITessalWebserverService.hpp"
#include "ostrel/broker/ITrustedServerCertificatesConfiguratorService.hpp"
#include "ostrel/broker/IUserManagementService.hpp"
#include "ostrel/core/IService.hpp"

#include <memory>
#include <vector>

namespace OstrelIot {

// The in-process bus. A service asks it for an interface and calls the
// result as if it were the implementation; the broker passes the call on to
// the loaded services that implement the interface. Every getter returns a
// share of the same object on every call.
class IBroker {
public:
    virtual ~IBroker() = default;

    // Binds every proxy to the services of the list that implement its
    // interface, in the list's (load) order.
    virtual void start(std::vector<std::shared_ptr<IService>> const& services) = 0;

    virtual std::shared_ptr<ISystemRestartStatusHandler> getSystemRestartStatusHandler() = 0;
    virtual std::shared_ptr<IServiceManagementService> getServiceManagementService() = 0;
    virtual std::shared_ptr<IConnectionConfiguratorService> getConnectionConfiguratorService() = 0;
    virtual std::shared_ptr<ITrustedServerCertificatesConfiguratorService>
    getTrustedServerCertificatesConfiguratorService() = 0;
    virtual std::shared_ptr<ITagService> getTagService() = 0;
    virtual std::shared_ptr<ITagCacheService> getTagCacheService() = 0;
    virtual std::shared_ptr<ITagUpdatedHandler> getTagUpdatedHandler() = 0;
    virtual std::shared_ptr<ITagDefinitionService> getTagDefinitionService() = 0;
    virtual std::shared_ptr<ITagDefinitionUpdatedDetailHandler> getTagDefinitionUpdatedDetailHandler() = 0;
    virtual std::shared_ptr<ITagDefinitionUpdatedHandler> getTagDefinitionsUpdatedHandler() = 0;
    virtual std::shared_ptr<IProjectUpdatedHandler> getProjectUpdatedHandler() = 0;
    virtual std::shared_ptr<IDataLoggerService> getDataLoggerService() = 0;
    virtual std::shared_ptr<ILoggerDefinitionUpdatedHandler> getLoggerDefinitionUpdatedHandler() = 0;
    virtual std::shared_ptr<ILoggerDefinitionUpdatedDetailHandler> getLoggerDefinitionUpdatedDetailHandler() = 0;
    virtual std::shared_ptr<IAlertService> getAlertService() = 0;
    virtual std::shared_ptr<IAlertUpdateHandler> getAlertUpdateHandler() = 0;
    virtual std::shared_ptr<IAlertDefinitionUpdatedHandler> getAlertDefinitionUpdatedHandler() = 0;
    virtual std::shared_ptr<IAlertsInitializedHandler> getAlertsInitializedHandler() = 0;
    virtual std::shared_ptr<ITessalWebserverService> getTessalWebserverService() = 0;
    virtual std::shared_ptr<ISessionClosedHandler> getSessionClosedHandler() = 0;
    virtual std::shared_ptr<ISystemStateWebserverService> getSystemStateWebserverService() = 0;
    virtual std::shared_ptr<IScripterService> getScripterService() = 0;
    virtual std::shared_ptr<IScripterUpdateHandler> getScripterUpdateHandler() = 0;
    virtual std::shared_ptr<IUserManagementService> getUserManagementService() = 0;
    virtual std::shared_ptr<IDataManagementService> getDataManagementService() = 0;
    virtual std::shared_ptr<IDataManagementUpdateHandler> getDataManagementUpdateHandler() = 0;
    virtual std::shared_ptr<IDataManagementDefinitionUpdatedHandler> getDataManagementDefinitionUpdatedHandler() = 0;
    virtual std::shared_ptr<IDataManagementInitializedHandler> getDataManagementInitializedHandler() = 0;
};

// The host's budgets of what web clients make the process hold, which a
// service's servers take their budgets from; none without a host that hands
// them out (a service tested on its own), whose servers then keep their own.
inline std::shared_ptr<ClientBudgets> clientBudgetsOf(IBroker* broker) {
    if (broker == nullptr) return nullptr;
    auto const host = broker->getSystemStateWebserverService();
    return host ? host->getClientBudgets() : nullptr;
}

}  // namespace OstrelIot
