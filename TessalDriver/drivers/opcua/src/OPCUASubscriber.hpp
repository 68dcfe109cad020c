#pragma once

#include "OpcuaRecords.hpp"
#include "ostrel/driver/IDriverLogger.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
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
//
// A subscription the server ends on its own (its lifetime ran out, or it
// answers Publish with BadNoSubscription) is made again with its items on
// the driver's event loop: the end is reported from inside a call into the
// stack, which must not be entered again from there.
class OPCUASubscriber final : public IOPCUASubscriber {
public:
    static constexpr double SAMPLING_INTERVAL_MS = 250;
    // Pause before a subscription the server ended and then refused to make
    // again is asked for once more.
    static constexpr std::int64_t RETRY_MS = 3000;

    OPCUASubscriber(StackClient client, std::shared_ptr<IDriverLogger> logger, OPCUAClientConfigParameters parameters,
                    std::unique_ptr<IOpcUaFunctions> functions, std::shared_ptr<boost::asio::io_context> ioContext);
    ~OPCUASubscriber() override;

    void setSubscriberRequests(std::vector<SubscriberRequest> const& requests) override;
    void setValueCallback(ValueCallback callback) override { valueCallback = std::move(callback); }
    void start() override;

    std::vector<std::uint32_t> getSubscriptionIds() const;

private:
    // A subscription and the requests [first, end) it monitors.
    struct Subscription {
        std::uint32_t id;
        std::size_t first;
        std::size_t end;
    };

    void removeSubscriptions();
    bool addSubscription(std::size_t first, std::size_t end);
    void createMonitoredItems(std::size_t first, std::size_t end, std::uint32_t subscriptionId);
    void notifyError(std::string const& identifier);
    void onValueChanged(std::uint32_t clientHandle, OpcUa::DataValue const& value);
    void onSubscriptionEnded(std::uint32_t subscriptionId, OpcUa::StatusCode status);
    void addSubscriptionAgain(std::size_t first, std::size_t end);
    template <class Work> void later(std::chrono::milliseconds delay, Work work);

    bool started = false;
    StackClient client;
    std::shared_ptr<IDriverLogger> logger;
    std::unique_ptr<IOpcUaFunctions> functions;
    ValueCallback valueCallback;
    OPCUAClientConfigParameters parameters;
    std::vector<SubscriberRequest> subscriberRequests;
    std::vector<Subscription> subscriptions;
    // Client handle - 1 → identifier of the monitored item (the handle of a
    // request is its place in the list + 1, in every subscription made for
    // it); empty text for an item the server refused.
    std::vector<std::string> handleIdentifiers;
    ReadResult notification;
    std::shared_ptr<boost::asio::io_context> ioContext;
    // Counts the starts: work planned for the subscriptions of an earlier
    // start is dropped.
    std::uint64_t generation = 0;
    // Work posted onto the event loop runs only while this lives.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

}  // namespace OstrelIot::DriverOpcua
