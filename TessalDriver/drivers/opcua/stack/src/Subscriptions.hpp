#pragma once

// The client's subscriptions and their Publish loop: the subscription
// services, the Publish requests kept at the server, the acknowledgements
// and the notifications handed to each subscription's callbacks.
#include "ServiceChannel.hpp"
#include "ostrel/opcua/OpcUaClient.hpp"

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace OstrelIot::OpcUa {

class Subscriptions final : public IServiceChannelEvents {
public:
    using TimePoint = Clock::time_point;

    // The channel is only kept here: it may be made after this.
    Subscriptions(ServiceChannel& channel, ClientConfig const& config, ClientStatistics& statistics)
        : channel(channel), clientConfig(config), clientStatistics(statistics) {}

    CreateSubscriptionResponse create(CreateSubscriptionRequest& request, SubscriptionCallbacks callbacks);
    CreateMonitoredItemsResponse createMonitoredItems(CreateMonitoredItemsRequest& request);
    DeleteSubscriptionsResponse remove(DeleteSubscriptionsRequest& request);
    std::size_t count() const { return subscriptions.size(); }

    // A new session reads the server's limit of items per call again; the
    // end of the last subscription does not, as the session and its limit
    // stay.
    void startSession() { itemsPerCall = 0; }
    // Tops up the Publish requests at the server while there are
    // subscriptions.
    StatusCode sendPublishRequests();
    // Publish requests wait at the server; one answer is due by
    // publishDeadline, or the server has stopped working.
    bool publishing() const { return !publishRequestIds.empty(); }
    TimePoint publishDeadline() const { return nextPublishDeadline; }

    StatusCode takeUnawaited(ReceivedMessage& message) override;
    // Subscriptions live as long as the session.
    void sessionEnded() override { forget(); }

private:
    void takePublishResponse(ReceivedMessage& message);
    void deliverNotifications(std::uint32_t subscriptionId, NotificationMessage const& message);
    void endAll(StatusCode status);
    void forget();
    std::chrono::milliseconds longestKeepAlive() const;

    struct Subscription {
        SubscriptionCallbacks callbacks;
        // How long the server may stay silent about it: its keep-alive period.
        std::chrono::milliseconds keepAlive{0};
    };

    ServiceChannel& channel;
    ClientConfig const& clientConfig;
    ClientStatistics& clientStatistics;
    std::unordered_map<std::uint32_t, Subscription> subscriptions;
    std::vector<std::uint32_t> publishRequestIds;
    std::vector<SubscriptionAcknowledgement> acknowledgements;
    std::size_t publishTarget = 0;
    // A server that answers no Publish request by then has stopped working.
    TimePoint nextPublishDeadline = TimePoint::max();
    // The server's limit of monitored items per request, read once per session.
    std::uint32_t itemsPerCall = 0;
};

}  // namespace OstrelIot::OpcUa
