#pragma once

#include "ostrel/broker/IAlertUpdateHandler.hpp"
#include "ostrel/broker/IAlertsInitializedHandler.hpp"
#include "ostrel/broker/IDataManagementInitializedHandler.hpp"
#include "ostrel/broker/IDataManagementUpdateHandler.hpp"
#include "ostrel/broker/IScripterUpdateHandler.hpp"
#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/broker/ITessalWebserverService.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace OstrelIot::TessalWebserver {

struct Servers;
struct ServiceConfiguration;
struct AlertChangesWaiting;
struct RecordChangesWaiting;
struct MessageBoxAlerts;

// The operator web server "tessal-webserver". It moves every call and event
// onto its own loop, where both servers live.
class Service : public ServiceBase,
                public ITagUpdatedHandler,
                public IAlertUpdateHandler,
                public ITessalWebserverService,
                public TagDefinitionListHandler,
                public IAlertsInitializedHandler,
                public ISessionClosedHandler,
                public IScripterUpdateHandler,
                public IDataManagementUpdateHandler,
                public IDataManagementInitializedHandler {
public:
    static std::shared_ptr<IService> create();
    Service();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return "tessal-webserver"; }
    std::string moduleName() const override { return "SCADA Management"; }
    ConfigurationMap defaultConfig() const override;
    ConfigurationMap currentConfig() const override;

    // Both servers' sessions, HTTP first.
    std::vector<TessalWebserverSessionInformation> getCurrentSessionInformation() override;
    void removeSession(std::uint32_t sessionId, SessionRemoved done = {}) override;
    std::uint16_t getHttpPort() override { return httpPort; }
    std::uint16_t getHttpsPort() override { return httpsPort; }
    // Answer body bytes the HTTP server holds for clients that have not read
    // them yet, as its answer budget counts them; read on the loop.
    std::size_t answerWaitingBytes();

    void tagsUpdated(TagUpdateBatch const& updates) override;
    void onAlertUpdated(AlertUpdate const& update) override;
    void onActiveAlertsUpdated(std::vector<Alert> const& activeAlerts) override;
    void onAlertsDeleted(std::vector<std::uint64_t> const& alertIds) override;
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;
    void alertsInitialized(std::vector<Alert> const& alerts) override;
    void onSessionClosed(std::uint32_t sessionId) override;
    void sendBroadcastScriptNotification(std::vector<nlohmann::json> messages) override;
    void sendMulticastScriptNotification(std::vector<std::uint32_t> sessionIds,
                                         std::vector<nlohmann::json> messages) override;
    void onDataManagementUpdated(DmItem const& item) override;
    void dataManagementInitialized(std::vector<DmItem> const& items,
                                   std::vector<DataManagementDefinition> const& definitions) override;
    void dataViewsInitialized(std::vector<DataViewDefinition> const& views) override;

private:
    // Builds the enabled servers into `servers`, each listening on the loop
    // as soon as it is built; false when one of them failed (the ones built
    // before it are left in `servers`, for the caller to take down after
    // the loop).
    bool buildServers(ServiceConfiguration const& configuration, std::shared_ptr<ServiceAsioHandler> const& handler,
                      Servers& servers);
    // Hands a change or a full list to the waiting alert or record changes
    // (`put(round)`), and queues one take of them on the loop unless one is
    // queued already.
    template <class Put>
    void handOverAlerts(Put&& put);
    template <class Put>
    void handOverRecords(Put&& put);

    // The newest definitions not yet taken by the loop: a change that comes
    // meanwhile replaces them (declared before the runtime, whose loop it
    // outlives).
    NewestWaiting<TagDefinitionList> definitionsWaiting;
    // The alert and record changes the loop has not taken yet; the newest
    // active list, which replaces the ones before it (all outlive the loop
    // too).
    std::shared_ptr<AlertChangesWaiting> const alertChanges;
    std::shared_ptr<RecordChangesWaiting> const recordChanges;
    NewestWaiting<std::shared_ptr<MessageBoxAlerts const>> activeAlertsWaiting;
    // The tag batches the loop has not taken yet, within their bound in
    // bytes (declared before the runtime, whose loop it outlives).
    TagBatchesWaiting batchesWaiting{"tessal-webserver"};
    ServiceRuntime<Servers> runtime;
    std::atomic<std::uint16_t> httpPort{0};
    std::atomic<std::uint16_t> httpsPort{0};
    mutable std::mutex configurationMutex;
    ConfigurationMap configuration;
};

// The composition root of the operator web server.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::TessalWebserver
