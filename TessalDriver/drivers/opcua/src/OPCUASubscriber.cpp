#include "OPCUASubscriber.hpp"

#include "OPCUAValueConverter.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace OstrelIot::DriverOpcua {

OPCUASubscriber::OPCUASubscriber(StackClient client, std::shared_ptr<IDriverLogger> logger,
                                 OPCUAClientConfigParameters parameters, std::unique_ptr<IOpcUaFunctions> functions)
    : client(std::move(client)),
      logger(std::move(logger)),
      functions(std::move(functions)),
      parameters(std::move(parameters)) {}

OPCUASubscriber::~OPCUASubscriber() {
    // The stack forgets the subscriptions (and their callbacks into this
    // object) whatever the server answers.
    removeSubscriptions();
}

void OPCUASubscriber::setSubscriberRequests(std::vector<SubscriberRequest> const& requests) {
    subscriberRequests = requests;
    if (started) start();
}

void OPCUASubscriber::start() {
    if (started) removeSubscriptions();
    handleIdentifiers.clear();
    handleIdentifiers.reserve(subscriberRequests.size());
    auto const* begin = subscriberRequests.data();
    auto const* end = begin + subscriberRequests.size();
    if (parameters.maxMonitored == 0) {
        addSubscription(begin, end);
    } else {
        for (auto const* chunk = begin; chunk != end;) {
            auto const* chunkEnd = chunk + std::min<std::size_t>(parameters.maxMonitored, end - chunk);
            addSubscription(chunk, chunkEnd);
            chunk = chunkEnd;
        }
    }
    started = true;
}

void OPCUASubscriber::removeSubscriptions() {
    if (subscriptionIds.empty()) return;
    OpcUa::DeleteSubscriptionsRequest request;
    request.subscriptionIds = subscriptionIds;
    functions->deleteSubscriptions(client, request);
    subscriptionIds.clear();
}

void OPCUASubscriber::addSubscription(SubscriberRequest const* begin, SubscriberRequest const* end) {
    OpcUa::CreateSubscriptionRequest request;
    request.requestedPublishingInterval = static_cast<double>(parameters.monitoredSampling);
    request.requestedLifetimeCount = 10000;
    request.requestedMaxKeepAliveCount = 10;
    request.maxNotificationsPerPublish = 0;
    request.publishingEnabled = true;
    request.priority = 0;
    OpcUa::SubscriptionCallbacks callbacks;
    callbacks.dataChange = [this](std::uint32_t, std::uint32_t clientHandle, OpcUa::DataValue const& value) {
        onValueChanged(clientHandle, value);
    };
    auto const response = functions->createSubscription(client, request, std::move(callbacks));
    if (response.responseHeader.serviceResult != OpcUa::StatusCodes::Good) {
        logger->error("Couldn't add subscription");
        for (auto const* it = begin; it != end; ++it) notifyError(it->identifier);
        return;
    }
    subscriptionIds.push_back(response.subscriptionId);
    createMonitoredItems(begin, end, response.subscriptionId);
}

void OPCUASubscriber::createMonitoredItems(SubscriberRequest const* begin, SubscriberRequest const* end,
                                           std::uint32_t subscriptionId) {
    if (begin == end) return;
    OpcUa::CreateMonitoredItemsRequest request;
    request.subscriptionId = subscriptionId;
    request.timestampsToReturn = OpcUa::TimestampsToReturn::Both;
    request.itemsToCreate.reserve(end - begin);
    auto const firstHandle = static_cast<std::uint32_t>(handleIdentifiers.size()) + 1;
    for (auto const* it = begin; it != end; ++it) {
        OpcUa::MonitoredItemCreateRequest item;
        item.itemToMonitor.nodeId = it->nodeId;
        item.monitoringMode = OpcUa::MonitoringMode::Reporting;
        item.requestedParameters.clientHandle = static_cast<std::uint32_t>(handleIdentifiers.size()) + 1;
        item.requestedParameters.samplingInterval = SAMPLING_INTERVAL_MS;
        item.requestedParameters.queueSize = 1;
        item.requestedParameters.discardOldest = true;
        request.itemsToCreate.push_back(std::move(item));
        handleIdentifiers.push_back(it->identifier);
    }
    auto const response = functions->createMonitoredItems(client, request);
    for (std::size_t i = 0; i < request.itemsToCreate.size(); ++i) {
        auto const status = response.responseHeader.serviceResult != OpcUa::StatusCodes::Good
                                ? response.responseHeader.serviceResult
                            : i < response.results.size() ? response.results[i].statusCode
                                                          : OpcUa::StatusCodes::BadUnknownResponse;
        if (status == OpcUa::StatusCodes::Good) continue;
        auto& identifier = handleIdentifiers[firstHandle - 1 + i];
        logger->error(fmt::format("Couldn't add monitored item to subscription {} for node id {}", subscriptionId,
                                  identifier));
        notifyError(identifier);
        identifier.clear();
    }
}

void OPCUASubscriber::notifyError(std::string const& identifier) {
    if (valueCallback) valueCallback(ReadResult{identifier, ::TagValue(), ::TagState::COMMUNICATION_ERROR});
}

void OPCUASubscriber::onValueChanged(std::uint32_t clientHandle, OpcUa::DataValue const& value) {
    if (clientHandle == 0 || clientHandle > handleIdentifiers.size()) return;
    auto const& identifier = handleIdentifiers[clientHandle - 1];
    if (identifier.empty() || !valueCallback) return;
    valueCallback(ReadResult{identifier,
                             value.value ? OPCUAValueConverter::opcuaVariantToTagValue(*value.value) : ::TagValue(),
                             OPCUAStateConverter::toState(value.statusOrGood())});
}

}  // namespace OstrelIot::DriverOpcua
