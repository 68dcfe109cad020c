#pragma once

#include "ostrel/broker/ILoggerDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace OstrelIot::TagEditorWebserver {

struct Servers;
class DetailTurns;

// The tag editor web server "tag-editor-webserver": the configuration front
// end's HTTP and HTTPS servers on the service's own loop. It relays the
// broker's tag and definition events to the feeds of both servers.
class Service : public ServiceBase,
                public ITagDefinitionUpdatedDetailHandler,
                public ITagUpdatedHandler,
                public TagDefinitionListHandler,
                public ILoggerDefinitionUpdatedDetailHandler {
public:
    static std::shared_ptr<IService> create();
    Service();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return "tag-editor-webserver"; }
    // Driver changes (configuration, certificates) that wait while one is
    // written: an engineer's page makes one at a time.
    static constexpr std::size_t MAX_WAITING_DRIVER_CHANGES = 16;
    // Single changes of tag definitions the loop passes to the feeds in one
    // turn.
    static constexpr std::size_t DETAILS_PER_TURN = 256;
    std::string serviceDisplayName() const override { return "telemetry-web-interface"; }
    std::string moduleName() const override { return "Telemetry"; }
    ConfigurationMap defaultConfig() const override;
    ConfigurationMap currentConfig() const override;

    void tagDefinitionUpdatedDetail(TagDefinitionUpdateType type, TagDefinition const& definition) override;
    void tagsUpdated(TagUpdateBatch const& updates) override;
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;
    void loggerDefinitionUpdatedDetail(LoggerDefinitionUpdateType type, LoggerDefinition const& definition) override;

    // The ports actually bound (a configured port 0 takes one the system
    // chooses); 0 while that server does not run.
    std::uint16_t httpPort() const { return boundHttpPort; }
    std::uint16_t httpsPort() const { return boundHttpsPort; }

private:
    // The newest definitions not yet taken by the loop: a change that comes
    // meanwhile replaces them (declared before the runtime, whose loop it
    // outlives).
    NewestWaiting<TagDefinitionList> definitionsWaiting;
    // Single changes of tag definitions wait here for the loop, which takes
    // them DETAILS_PER_TURN at a time (declared before the runtime, whose
    // loop it outlives).
    std::unique_ptr<DetailTurns> const detailsWaiting;
    bool queueDetailsTurn();
    void takeDetails(Servers& servers);
    // The tag batches the loop has not taken yet, within their bound in
    // bytes (declared before the runtime, whose loop it outlives).
    TagBatchesWaiting batchesWaiting{"tag-editor-webserver"};
    ServiceRuntime<Servers> runtime;
    std::atomic<std::uint16_t> boundHttpPort{0};
    std::atomic<std::uint16_t> boundHttpsPort{0};
    mutable std::mutex configurationMutex;
    ConfigurationMap configuration;
};

// The composition root of the tag editor web server.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::TagEditorWebserver
