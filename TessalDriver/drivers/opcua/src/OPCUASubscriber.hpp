#pragma once

#include "OpcuaRecords.hpp"
#include "ostrel/driver/IDriverLogger.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::DriverOpcua {

class IOPCUASubscriber {
public:
    using ValueCallback = std::function<void(ReadResult const&)>;
    virtual ~IOPCUASubscriber() = default;
    // Stored; once started, the subscriptions are made anew for the list.
    virtual void setSubscriberRequests(std::vector<SubscriberRequest> const& requests) = 0;
    virtual void setValueCallback(ValueCallback callback) = 0;
    // (Re)creates every subscription.
    virtual void start() = 0;
};

// The subscriptions of one connection: one monitored item per identifier,
// at most maxMonitored items per subscription (0: all in one). Every item
// gets a client handle of its own, which finds its identifier on each
// notification without a search.
class OPCUASubscriber final : public IOPCUASubscriber {
public:
    static constexpr double SAMPLING_INTERVAL_MS = 250;

    OPCUASubscriber(StackClient client, std::shared_ptr<IDriverLogger> logger, OPCUAClientConfigParameters parameters,
                    std::unique_ptr<IOpcUaFunctions> functions);
    ~OPCUASubscriber() override;

    void setSubscriberRequests(std::vector<SubscriberRequest> const& requests) override;
    void setValueCallback(ValueCallback callback) override { valueCallback = std::move(callback); }
    void start() override;

    std::vector<std::uint32_t> const& getSubscriptionIds() const { return subscriptionIds; }

private:
    void removeSubscriptions();
    void addSubscription(SubscriberRequest const* begin, SubscriberRequest const* end);
    void createMonitoredItems(SubscriberRequest const* begin, SubscriberRequest const* end, std::uint32_t subscriptionId);
    void notifyError(std::string const& identifier);
    void onValueChanged(std::uint32_t clientHandle, OpcUa::DataValue const& value);

    bool started = false;
    StackClient client;
    std::shared_ptr<IDriverLogger> logger;
    std::unique_ptr<IOpcUaFunctions> functions;
    ValueCallback valueCallback;
    OPCUAClientConfigParameters parameters;
    std::vector<SubscriberRequest> subscriberRequests;
    std::vector<std::uint32_t> subscriptionIds;
    // Client handle - 1 → identifier of the monitored item; empty text for
    // an item the server refused.
    std::vector<std::string> handleIdentifiers;
};

}  // namespace OstrelIot::DriverOpcua
