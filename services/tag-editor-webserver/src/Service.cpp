#include "ostrel/tag-editor-webserver/Service.hpp"

#include "DetailTurns.hpp"
#include "Servers.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/GlobalConfigurationFile.hpp"

#include <algorithm>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

namespace {

constexpr std::uint16_t DEFAULT_HTTP_PORT = 16702;
constexpr std::uint16_t DEFAULT_HTTPS_PORT = 17702;

StaticFileHandling frontEndFiles() {
    return StaticFileHandling(
        std::make_unique<DirectoryHelper>(),
        StaticFilePathHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>()));
}

// The transports as configured; a port out of range (not a 16-bit port)
// reads as its default, with a warning.
Web::ServerPairSettings transports(ConfigurationMap const& configuration) {
    Web::ServerPairSettings settings;
    settings.httpEnabled = ConfigurationHelper::readBoolDefault(configuration, "httpEnabled", true);
    settings.httpPort =
        ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, "httpPort", DEFAULT_HTTP_PORT);
    settings.httpsEnabled = ConfigurationHelper::readBoolDefault(configuration, "httpsEnabled", false);
    settings.httpsPort =
        ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, "httpsPort", DEFAULT_HTTPS_PORT);
    settings.tls = {ConfigurationHelper::readStringDefault(configuration, "httpsCertificateFile", ""),
                    ConfigurationHelper::readStringDefault(configuration, "httpsKeyFile", "")};
    settings.server = editorServerSettings(readAllowedHostNames(DirectoryHelper(), FileHandling()));
    return settings;
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::Service() : detailsWaiting(std::make_unique<DetailTurns>(DETAILS_PER_TURN)) {}

Service::~Service() { stop(); }

ConfigurationMap Service::defaultConfig() const {
    return {
        {"httpEnabled", true},        {"httpPort", DEFAULT_HTTP_PORT},
        {"httpsEnabled", false},      {"httpsPort", DEFAULT_HTTPS_PORT},
        {"httpsCertificateFile", ""}, {"httpsKeyFile", ""},
    };
}

void Service::start(ConfigurationMap const& newConfiguration) {
    stop();
    detailsWaiting->clear();
    {
        std::lock_guard lock(configurationMutex);
        configuration = newConfiguration;
    }
    auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    auto servers = std::make_unique<Servers>();
    // One thread writes the drivers' files for both transports, so that
    // their changes keep the order they came in.
    auto driverFiles =
        std::make_shared<ChangesOnDisk>(loop, std::make_shared<ServiceAsioHandler>(ServiceName{"editor-files"}),
                                        serviceName(), MAX_WAITING_DRIVER_CHANGES);
    auto configured = transports(newConfiguration);
    configured.server.clientBudgets = clientBudgetsOf(broker.get());
    // As the operator server: a transport that cannot start is left out
    // with an error line, and the other serves.
    bool const started = Web::startServerPair(
        serviceName(), *loop->ioContext, configured, servers->pair,
        [&](Web::HttpServer& server) {
            servers->http = std::make_unique<HttpWebserver>(server, broker, loop, driverFiles, frontEndFiles());
        },
        [&](Web::HttpsServer& server) {
            servers->https = std::make_unique<HttpsWebserver>(server, broker, loop, driverFiles, frontEndFiles());
        });
    if (!started || servers->pair->empty()) {
        // The loop stops and is joined before the handlers go.
        batchesWaiting.clear();
        runtime.start(std::move(loop), nullptr);
        return;
    }
    boundHttpPort = servers->http ? servers->http->getPort() : 0;
    boundHttpsPort = servers->https ? servers->https->getPort() : 0;
    batchesWaiting.clear();
    runtime.start(std::move(loop), std::move(servers));
}

void Service::stop() {
    boundHttpPort = 0;
    boundHttpsPort = 0;
    // Listening ends and every connection closes on the loop, before the
    // loop stops and the servers are destroyed.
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

void Service::tagDefinitionUpdatedDetail(TagDefinitionUpdateType type, TagDefinition const& definition) {
    switch (type) {
        case TagDefinitionUpdateType::Created:
        case TagDefinitionUpdateType::Updated:
        case TagDefinitionUpdateType::Removed: break;
        default: return;  // not a change this feed knows
    }
    detailsWaiting->put({type, definition}, [this] { return queueDetailsTurn(); });
}

bool Service::queueDetailsTurn() {
    return runtime.post([this](Servers& servers) { takeDetails(servers); });
}

void Service::takeDetails(Servers& servers) {
    detailsWaiting->take(
        [&servers](DetailTurns::Change const& change) {
            auto const& [type, definition] = change;
            servers.forEach([&](auto& server) {
                auto& handling = server.getTagDefinitionHandling();
                if (type == TagDefinitionUpdateType::Created) {
                    handling.onTagDefinitionCreated(definition);
                } else if (type == TagDefinitionUpdateType::Updated) {
                    handling.onTagDefinitionUpdated(definition);
                } else {
                    handling.onTagDefinitionRemoved(definition.id);
                }
            });
        },
        [this] { return queueDetailsTurn(); });
}

void Service::tagsUpdated(TagUpdateBatch const& updates) {
    // The batch is shared with every other subscriber: a share, never a copy,
    // held for the loop within the holder's bound in bytes.
    runtime.postBatch(batchesWaiting, updates, [](Servers& servers, TagUpdateBatch const& batch) {
        servers.forEach([&batch](auto& server) { server.getTagHandling().onTagUpdated(batch); });
    });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.postNewest(definitionsWaiting, definitions, [](Servers& servers, TagDefinitionList newest) {
        servers.forEach([&](auto& server) { server.getTagHandling().onTagDefinitionsUpdated(newest); });
    });
}

void Service::loggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType type, LoggerDefinition const& definition) {
    // One copy, made here, shared with the servers' lists' threads.
    runtime.post([type, definition = std::make_shared<LoggerDefinition const>(definition)](Servers& servers) {
        servers.forEach([&](auto& server) {
            server.getLoggerDefinitionHandling().onLoggerDefinitionUpdatedDetail(type, definition);
        });
    });
}

}  // namespace OstrelIot::TagEditorWebserver
