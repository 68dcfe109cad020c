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
        : channel_(channel), config_(config), statistics_(statistics) {}

    CreateSubscriptionResponse create(CreateSubscriptionRequest& request, SubscriptionCallbacks callbacks);
    CreateMonitoredItemsResponse createMonitoredItems(CreateMonitoredItemsRequest& request);
    DeleteSubscriptionsResponse remove(DeleteSubscriptionsRequest& request);
    std::size_t count() const { return subscriptions_.size(); }

    // A new session reads the server's limit of items per call again; the
    // end of the last subscription does not, as the session and its limit
    // stay.
    void startSession() { itemsPerCall_ = 0; }
    // Tops up the Publish requests at the server while there are
    // subscriptions.
    StatusCode sendPublishRequests();
    // Publish requests wait at the server; one answer is due by
    // publishDeadline, or the server has stopped working.
    bool publishing() const { return !publishRequestIds_.empty(); }
    TimePoint publishDeadline() const { return publishDeadline_; }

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

    ServiceChannel& channel_;
    ClientConfig const& config_;
    ClientStatistics& statistics_;
    std::unordered_map<std::uint32_t, Subscription> subscriptions_;
    std::vector<std::uint32_t> publishRequestIds_;
    std::vector<SubscriptionAcknowledgement> acknowledgements_;
    std::size_t publishTarget_ = 0;
    // A server that answers no Publish request by then has stopped working.
    TimePoint publishDeadline_ = TimePoint::max();
    // The server's limit of monitored items per request, read once per session.
    std::uint32_t itemsPerCall_ = 0;
};

}  // namespace OstrelIot::OpcUa
