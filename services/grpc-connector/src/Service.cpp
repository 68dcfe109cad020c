#include "ostrel/grpc-connector/Service.hpp"

#include "ApplicationLayer.hpp"
#include "MessageLayer.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::gRPCConnector {

std::shared_ptr<IService> ServicePImpl::create() { return std::make_shared<Service>(); }

std::shared_ptr<IService> Service::create() { return ServicePImpl::create(); }

Service::~Service() = default;

ConfigurationMap Service::defaultConfig() const {
    return {
        {"grpcEndpoint", TagValue{"127.0.0.1:7319"}},
        {"sendUpdateRate", TagValue{1000}},
        {"retrySendUpdateRate", TagValue{2000}},
        {"singleMessageTimeout", TagValue{5000}},
        {"seriesMessageTimeout", TagValue{5000}},
        {"twinName", TagValue{"tag-editor"}},
        {"messageBufferSize", TagValue{1000}},
        {"messageBufferBytes", TagValue{GrpcClientOptions{}.messageBufferBytes}},
        {"retryMessageSendTime", TagValue{10000}},
    };
}

void Service::start(ConfigurationMap const& newConfiguration) {
    {
        std::lock_guard lock(configurationMutex);
        configuration = newConfiguration;
    }
    // Whatever ran before is gone first, so that a failed start leaves
    // nothing half-running behind.
    runtime.stop();
    auto eventLoop = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
    std::unique_ptr<ApplicationLayer> application;
    try {
        application = std::make_unique<ApplicationLayer>(broker, newConfiguration, eventLoop,
                                                         std::make_unique<MessageLayer>(eventLoop));
        application->start();
    } catch (std::exception const& error) {
        spdlog::error("grpc-connector: Couldn't start: {}", error.what());
        application.reset();
    }
    batchesWaiting.clear();
    runtime.start(std::move(eventLoop), std::move(application));
}

// A call to the endpoint holds the loop up to its deadline, which grows to
// the retry period while the endpoint is slow: a loop that does not reach
// the stop at once is in such a call, and the stop ends it.
void Service::stop() {
    ServiceShutdown<ApplicationLayer> shutdown;
    shutdown.busyWait = std::chrono::milliseconds(100);
    shutdown.loopBusy = [](ApplicationLayer& application) { application.cancelCalls(); };
    runtime.stop(shutdown);
}

bool Service::started() const { return runtime.started(); }

ConfigurationMap Service::currentConfig() const {
    std::lock_guard lock(configurationMutex);
    return configuration;
}

void Service::tagsUpdated(TagUpdateBatch const& updates) {
    // The batch is shared with every other subscriber: a share, never a copy,
    // held for the loop within the holder's bound in bytes.
    runtime.postBatch(batchesWaiting, updates, [](ApplicationLayer& application, TagUpdateBatch const& batch) {
        application.onTagsUpdated(batch);
    });
}

void Service::tagDefinitionListUpdated(TagDefinitionList const& definitions) {
    runtime.postNewest(definitionsWaiting, definitions, [](ApplicationLayer& application, TagDefinitionList newest) {
        application.onTagDefinitionsUpdated(*newest);
    });
}

}  // namespace OstrelIot::gRPCConnector
