#pragma once

#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <memory>
#include <mutex>

namespace OstrelIot::gRPCConnector {

class ApplicationLayer;

// The cloud telemetry connector "grpc-connector": sends the values of the
// cloud tags to a device-twin endpoint over gRPC. It only moves the broker's
// events onto its own thread, where the application layer lives.
class Service : public ServiceBase, public TagDefinitionListHandler, public ITagUpdatedHandler {
public:
    static std::shared_ptr<IService> create();
    ~Service() override;

    // A start that fails (a "messageBufferSize" the retry buffer cannot
    // take, say) is logged and leaves the service not started.
    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return "grpc-connector"; }
    std::string moduleName() const override { return "System Management"; }
    ConfigurationMap defaultConfig() const override;
    ConfigurationMap currentConfig() const override;

    void tagsUpdated(TagUpdateBatch const& updates) override;
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;

private:
    mutable std::mutex configurationMutex;
    ConfigurationMap configuration;
    // The newest definitions not yet taken by the loop: a change that comes
    // meanwhile replaces them (declared before the runtime, whose loop it
    // outlives).
    NewestWaiting<TagDefinitionList> definitionsWaiting;
    // The tag batches the loop has not taken yet, within their bound in
    // bytes (declared before the runtime, whose loop it outlives).
    TagBatchesWaiting batchesWaiting{"grpc-connector"};
    ServiceRuntime<ApplicationLayer> runtime;
};

// The composition root of the telemetry connector.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::gRPCConnector
