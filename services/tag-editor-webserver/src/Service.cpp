#include "ostrel/tag-editor-webserver/Service.hpp"

#include "Servers.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::TagEditorWebserver {

namespace {

constexpr std::uint16_t DEFAULT_HTTP_PORT = 16702;
constexpr std::uint16_t DEFAULT_HTTPS_PORT = 17702;

StaticFileHandling frontEndFiles() {
    return StaticFileHandling(std::make_unique<DirectoryHelper>(),
                              StaticFilePathHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>()));
}

struct Transport {
    char const* word;
    char const* switchKey;
    bool switchDefault;
    char const* portKey;
    std::uint16_t portDefault;
};

constexpr Transport HTTP{"http", "httpEnabled", true, "httpPort", DEFAULT_HTTP_PORT};
constexpr Transport HTTPS{"https", "httpsEnabled", false, "httpsPort", DEFAULT_HTTPS_PORT};

// One transport's server, or null when it is switched off or cannot start
// (logged); the other transport does not depend on it.
template <class Server>
std::unique_ptr<Server> startServer(Transport const& transport, std::string const& serviceName,
                                    ConfigurationMap const& configuration,
                                    std::shared_ptr<ServiceAsioHandler> const& loop,
                                    std::shared_ptr<IBroker> const& broker) {
    // Out of range (not a 16-bit port) reads as the default, with a warning.
    auto const port = ConfigurationHelper::readNumberDefault<std::uint16_t>(configuration, transport.portKey,
                                                                            transport.portDefault);
    if (!ConfigurationHelper::readBoolDefault(configuration, transport.switchKey, transport.switchDefault))
        return nullptr;
    try {
        auto server = std::make_unique<Server>(
            loop, broker, WebserverPort{port},
            WebserverCert{ConfigurationHelper::readStringDefault(configuration, "httpsCertificateFile", "")},
            WebserverKey{ConfigurationHelper::readStringDefault(configuration, "httpsKeyFile", "")}, frontEndFiles());
        // The port bound, which differs from the one configured when that is 0.
        spdlog::info("{}: Started {} server on port {}", serviceName, transport.word, server->getPort());
        return server;
    } catch (std::exception const& error) {
        spdlog::error("{}: Couldn't start {} server on port {}. Error: {}", serviceName, transport.word, port,
                      error.what());
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::Service() = default;

Service::~Service() { stop(); }

ConfigurationMap Service::defaultConfig() const {
    return {
        {"httpEnabled", true},  {"httpPort", DEFAULT_HTTP_PORT},   {"httpsEnabled", false},
        {"httpsPort", DEFAULT_HTTPS_PORT}, {"httpsCertificateFile", ""}, {"httpsKeyFile", ""},
    };
}

void Service::start(ConfigurationMap const& newConfiguration) {
    stop();
    {
        std::lock_guard lock(configurationMutex);
        configuration = newConfiguration;
    }
    auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    auto servers = std::make_unique<Servers>();
    servers->http = startServer<HttpWebserver>(HTTP, serviceName(), newConfiguration, loop, broker);
    servers->https = startServer<HttpsWebserver>(HTTPS, serviceName(), newConfiguration, loop, broker);
    if (!servers->http && !servers->https) {
        runtime.start(std::move(loop), nullptr);
        return;
    }
    boundHttpPort = servers->http ? servers->http->getPort() : 0;
    boundHttpsPort = servers->https ? servers->https->getPort() : 0;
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
        runtime.post([definition](Servers& servers) {
            servers.forEach([&](auto& server) { server.getTagDefinitionHandling().onTagDefinitionCreated(definition); });
        });
        break;
    case TagDefinitionUpdateType::Updated:
        runtime.post([definition](Servers& servers) {
            servers.forEach([&](auto& server) { server.getTagDefinitionHandling().onTagDefinitionUpdated(definition); });
        });
        break;
    case TagDefinitionUpdateType::Removed:
        runtime.post([id = definition.id](Servers& servers) {
            servers.forEach([&](auto& server) { server.getTagDefinitionHandling().onTagDefinitionRemoved(id); });
        });
        break;
    default:
        break;  // not a change this feed knows
    }
}

void Service::tagsUpdated(TagUpdateBatch const& updates) {
    // The batch is shared with every other subscriber: a share, never a copy.
    runtime.post([updates](Servers& servers) {
        servers.forEach([&](auto& server) { server.getTagHandling().onTagUpdated(updates); });
    });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.post([definitions](Servers& servers) {
        servers.forEach([&](auto& server) { server.getTagHandling().onTagDefinitionsUpdated(definitions); });
    });
}

void Service::loggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType type, LoggerDefinition const& definition) {
    runtime.post([type, definition](Servers& servers) {
        servers.forEach(
            [&](auto& server) { server.getLoggerDefinitionHandling().onLoggerDefinitionUpdatedDetail(type, definition); });
    });
}

}  // namespace OstrelIot::TagEditorWebserver
