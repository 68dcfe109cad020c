#include "ostrel/tessal-webserver/Service.hpp"

#include "AlertHandling.hpp"
#include "GridChangesWaiting.hpp"
#include "Servers.hpp"
#include "ServiceConfiguration.hpp"

#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/GlobalConfigurationFile.hpp"
#include "ostrel/core/ProjectHelper.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::TessalWebserver {

namespace {

constexpr char const* OPERATOR_LOGIN_TOKEN_KEY_FILE = "operator-login-token.key";

// Each server gets its own project store, file access and folder access.
template <class Handlers, class Server>
std::unique_ptr<Handlers> buildHandlers(Server& server, std::shared_ptr<IBroker> const& broker,
                                        std::shared_ptr<ServiceAsioHandler> const& handler, Servers const& servers,
                                        WebserverSettings const& settings) {
    return std::make_unique<Handlers>(
        server, broker, handler,
        std::make_shared<ProjectHelper>(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                                        std::make_unique<DirectoryHelper>()),
        std::make_shared<FileHandling>(), std::make_shared<DirectoryHandling>(), servers.sessionIds, servers.grids,
        servers.loginThrottle, settings);
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::Service()
    : alertChanges(std::make_shared<AlertChangesWaiting>()), recordChanges(std::make_shared<RecordChangesWaiting>()) {}

Service::~Service() { stop(); }

ConfigurationMap Service::defaultConfig() const { return ServiceConfiguration::defaults(); }

bool Service::buildServers(ServiceConfiguration const& configuration,
                           std::shared_ptr<ServiceAsioHandler> const& handler, Servers& servers) {
    WebserverSettings settings;
    settings.immediateWriteTagResponse = configuration.immediateWriteTagResponse;
    settings.sessionLimits = configuration.sessionLimits();
    settings.gridLimits = configuration.gridLimits();
    Web::ServerPairSettings transports;
    transports.httpEnabled = configuration.httpEnabled;
    transports.httpPort = configuration.httpPort;
    transports.httpsEnabled = configuration.httpsEnabled;
    transports.httpsPort = configuration.httpsPort;
    transports.tls = {configuration.httpsCertificateFile, configuration.httpsKeyFile};
    transports.server = operatorServerSettings(configuration.serverLimits(), settings.sessionLimits);
    transports.server.allowedHostNames = readAllowedHostNames(DirectoryHelper(), FileHandling());
    // One budget for what clients make both servers keep, their answers and
    // their sessions' holders alike, itself a share of the process's.
    transports.server.clientBudgets = clientBudgetsOf(broker.get());
    auto const heldForClients = std::make_shared<ByteBudget const>(
        SessionLimits::HELD_FOR_CLIENTS_BYTES, SessionLimits::HELD_FOR_CLIENTS_BYTES_PER_ADDRESS,
        transports.server.clientBudgets ? &transports.server.clientBudgets->answers : nullptr);
    settings.sessionLimits.heldForClients = heldForClients;
    transports.server.answersWithin = heldForClients;
    // Before any server serves, so that no request meets a half-loaded cache.
    try {
        servers.grids->setUp(broker);
    } catch (std::exception const& error) {
        spdlog::error("{}: Couldn't load the alerts and records of the grids. Error: {}", serviceName(), error.what());
    }
    return Web::startServerPair(
        serviceName(), *handler->ioContext, transports, servers.pair,
        [&](Web::HttpServer& server) {
            servers.http = buildHandlers<HttpWebserver>(server, broker, handler, servers, settings);
        },
        [&](Web::HttpsServer& server) {
            servers.https = buildHandlers<HttpsWebserver>(server, broker, handler, servers, settings);
        });
}

// A transport that cannot start (a port another program holds, a wrong
// certificate) is left out with an error line, and the other serves; the
// service fails its start only when neither does.
void Service::start(ConfigurationMap const& newConfiguration) {
    stop();
    {
        std::lock_guard lock(configurationMutex);
        configuration = newConfiguration;
    }
    auto const settings = ServiceConfiguration::read(newConfiguration);
    // The new caches read the current alerts and records themselves.
    alertChanges->clear();
    recordChanges->clear();
    auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    auto servers = std::make_unique<Servers>();
    // The key of the operators' login tokens outlives the start, the
    // program and a project switch: a browser's token keeps its owner's way
    // in while others guess his name.
    servers->loginThrottle = std::make_shared<LoginThrottle>(LoginThrottleSettings{
        .tokenKey = LoginThrottle::tokenKeyKeptIn(
            DirectoryHelper().getFolderLocation(OstrelIotDirectory::UserData) / OPERATOR_LOGIN_TOKEN_KEY_FILE,
            serviceName())});
    bool const built = buildServers(settings, handler, *servers);
    if (!built || (!servers->http && !servers->https)) {
        // All or nothing: the pair has stopped what it had started; its
        // handlers may still be running on the loop, which stops and is
        // joined before the servers and their handlers are destroyed here.
        handler->stop();
        servers.reset();
        batchesWaiting.clear();
        runtime.start(std::move(handler), nullptr);
        return;
    }
    // The grids read the alerts themselves: the changes that come later
    // must know which of them they list as open.
    alertChanges->gridsHold(servers->grids->alerts->keptPlaces());
    httpPort = servers->http ? servers->http->getPort() : 0;
    httpsPort = servers->https ? servers->https->getPort() : 0;
    batchesWaiting.clear();
    runtime.start(std::move(handler), std::move(servers));
}

void Service::stop() {
    httpPort = 0;
    httpsPort = 0;
    // Listening ends and connections close on the loop, before the loop
    // itself stops and the servers are destroyed.
    runtime.query<bool>([](Servers& servers) {
        servers.forEach([](auto& server) { server.stop(); });
        return true;
    });
    runtime.stop();
}

bool Service::started() const { return runtime.started(); }

ConfigurationMap Service::currentConfig() const {
    std::lock_guard lock(configurationMutex);
    return configuration;
}

std::vector<TessalWebserverSessionInformation> Service::getCurrentSessionInformation() {
    return runtime.query<std::vector<TessalWebserverSessionInformation>>([](Servers& servers) {
        std::vector<TessalWebserverSessionInformation> list;
        servers.forEach([&list](auto& server) {
            auto sessions = server.getSessionManagement()->getCurrentSessionInformation();
            list.insert(list.end(), sessions.begin(), sessions.end());
        });
        return list;
    });
}

std::size_t Service::answerWaitingBytes() {
    return runtime.query<std::size_t>([](Servers& servers) -> std::size_t {
        auto const* http = servers.pair ? servers.pair->http() : nullptr;
        return http ? http->answerWaitingBytes() : 0;
    });
}

void Service::removeSession(std::uint32_t sessionId, SessionRemoved done) {
    runtime.post(
        [sessionId, done](Servers& servers) {
            servers.forEach([sessionId](auto& server) { server.getSessionManagement()->removeSession(sessionId); });
            if (done) done(true);
        },
        [done] {
            if (done) done(false);
        });
}

void Service::tagsUpdated(TagUpdateBatch const& updates) {
    // The batch is shared with every other subscriber: a share, never a copy,
    // held for the loop within the holder's bound in bytes.
    runtime.postBatch(batchesWaiting, updates, [](Servers& servers, TagUpdateBatch const& batch) {
        servers.forEach([&batch](auto& server) { server.getTagHandling().onTagUpdated(batch); });
    });
}

// Each change meets the shared caches once; both servers then send its
// results to their own sessions, HTTP first. The changes wait in one holder
// bounded in bytes, an alert's newest state replacing the ones before it,
// and the loop takes all that waits at once.
void Service::onAlertUpdated(AlertUpdate const& update) {
    handOverAlerts(
        [&update, changes = alertChanges.get()](std::uint64_t round) { return changes->put(update.alert, round); });
}

template <class Put>
void Service::handOverAlerts(Put&& put) {
    runtime.handOver(std::forward<Put>(put), [changes = alertChanges](Servers& servers) {
        auto taken = changes->take();
        auto& cache = *servers.grids->alerts;
        auto const send = [&servers](auto const& results) {
            servers.forEach([&results](auto& server) { server.getGridHandling().handleUpdateResults(results); });
        };
        if (taken.all) cache.addItems(std::move(*taken.all));
        if (taken.everyItemLeaves) send(cache.removeEvictable());
        for (auto& change : taken.changes) {
            send(change.leaves ? cache.removeItems({change.item}) : cache.updateItem(std::move(change.item)));
        }
    });
}

// Deleted alerts leave the lists without a message: the browsers learn of
// it with their next page.
void Service::onAlertsDeleted(std::vector<std::uint64_t> const& alertIds) {
    runtime.post([alertIds](Servers& servers) {
        std::vector<Alert> alerts(alertIds.size());
        for (std::size_t i = 0; i < alertIds.size(); ++i) alerts[i].id = alertIds[i];
        servers.grids->alerts->removeItems(alerts);
    });
}

// The full list goes the way of the changes, which it replaces: a change
// published after it must not be taken before it.
void Service::alertsInitialized(std::vector<Alert> const& alerts) {
    handOverAlerts(
        [&alerts, changes = alertChanges.get()](std::uint64_t round) { return changes->putAll(alerts, round); });
}

void Service::onSessionClosed(std::uint32_t sessionId) {
    runtime.post([sessionId](Servers& servers) { servers.grids->onSessionClosed(sessionId); });
}

// Records go the way of the alerts, a deleted one as its table's deletion.
void Service::onDataManagementUpdated(DmItem const& item) {
    handOverRecords([&item, changes = recordChanges.get()](std::uint64_t round) { return changes->put(item, round); });
}

template <class Put>
void Service::handOverRecords(Put&& put) {
    runtime.handOver(std::forward<Put>(put), [changes = recordChanges](Servers& servers) {
        auto taken = changes->take();
        auto const send = [&servers](auto const& results) {
            servers.forEach([&results](auto& server) { server.getGridHandling().handleUpdateResults(results); });
        };
        if (taken.all) servers.grids->onDataManagementInitialized(std::move(taken.all->items), taken.all->definitions);
        if (taken.everyItemLeaves) send(servers.grids->records->removeEvictable());
        for (auto& change : taken.changes) send(servers.grids->onRecordChanged(std::move(change.item)));
    });
}

void Service::dataManagementInitialized(std::vector<DmItem> const& items,
                                        std::vector<DataManagementDefinition> const& definitions) {
    handOverRecords([&items, &definitions, changes = recordChanges.get()](std::uint64_t round) {
        return changes->putAll(RecordTables{items, definitions}, round);
    });
}

void Service::dataViewsInitialized(std::vector<DataViewDefinition> const& views) {
    runtime.post([views](Servers& servers) { servers.grids->onDataViewsInitialized(views); });
}

// Every box shows the newest list only: a list that still waits for the
// loop is replaced, not pushed to every session before the newer one.
void Service::onActiveAlertsUpdated(std::vector<Alert> const& alerts) {
    runtime.postNewest(
        activeAlertsWaiting, std::make_shared<MessageBoxAlerts const>(MessageBoxAlerts::of(alerts)),
        [](Servers& servers, std::shared_ptr<MessageBoxAlerts const> box) {
            servers.forEach([&box](auto& server) { server.getAlertHandling().onActiveAlertsUpdated(*box); });
        });
}

// The alert texts and the trend export name tags; a tag write is checked
// against its tag's kind.
void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.postNewest(definitionsWaiting, definitions, [](Servers& servers, TagDefinitionList definitions) {
        auto const index = std::make_shared<TagDefinitionIndex const>(definitions);
        servers.forEach([&definitions, &index](auto& server) {
            server.getAlertHandling().onTagDefinitionsUpdated(definitions);
            server.getDataLoggerHandling().onTagDefinitionsUpdated(definitions);
            server.getTagHandling().onTagDefinitionsUpdated(index);
        });
    });
}

void Service::sendBroadcastScriptNotification(std::vector<nlohmann::json> messages) {
    runtime.post([messages = std::move(messages)](Servers& servers) {
        servers.forEach([&messages](auto& server) { server.getScriptHandling().onSendBroadcast(messages); });
    });
}

void Service::sendMulticastScriptNotification(std::vector<std::uint32_t> sessionIds,
                                              std::vector<nlohmann::json> messages) {
    runtime.post([sessionIds = std::move(sessionIds), messages = std::move(messages)](Servers& servers) {
        servers.forEach([&](auto& server) { server.getScriptHandling().onSendMulticast(sessionIds, messages); });
    });
}

}  // namespace OstrelIot::TessalWebserver
