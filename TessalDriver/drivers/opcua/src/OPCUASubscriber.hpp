#pragma once

#include "OpcuaRecords.hpp"
#include "ostrel/driver/IDriverLogger.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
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
    // A subscription the server ends is made again after a pause: 1 s, then
    // twice as long after every further end or refusal, up to 30 s, so that
    // a server that keeps ending it is not asked again and again as fast as
    // it answers. A subscription that lived 30 s starts again at 1 s.
    static constexpr std::chrono::milliseconds MIN_RETRY{1000};
    static constexpr std::chrono::milliseconds MAX_RETRY{30000};

    OPCUASubscriber(StackClient client, std::shared_ptr<IDriverLogger> logger,
                    OPCUAConnectionConfigParameters parameters, std::unique_ptr<IOpcUaFunctions> functions,
                    std::shared_ptr<boost::asio::io_context> ioContext);
    ~OPCUASubscriber() override;

    void setSubscriberRequests(std::vector<SubscriberRequest> const& requests) override;
    void setValueCallback(ValueCallback callback) override { valueCallback = std::move(callback); }
    void start() override;

    std::vector<std::uint32_t> getSubscriptionIds() const;
    // Test seam: shorter pauses than MIN_RETRY and MAX_RETRY.
    void setRetryDelaysForTests(std::chrono::milliseconds shortest, std::chrono::milliseconds longest) {
        minRetry = shortest;
        maxRetry = longest;
    }

private:
    // A subscription and the requests [first, end) it monitors.
    struct Subscription {
        std::uint32_t id;
        std::size_t first;
        std::size_t end;
        std::chrono::steady_clock::time_point created;
    };

    void removeSubscriptions();
    bool addSubscription(std::size_t first, std::size_t end);
    void createMonitoredItems(std::size_t first, std::size_t end, std::uint32_t subscriptionId);
    // The item's client handle goes with it: the driver keeps one value per
    // handle while its thread is held.
    void notifyError(std::string const& identifier, std::uint32_t clientHandle);
    void onValueChanged(std::uint32_t clientHandle, OpcUa::DataValue const& value);
    void onSubscriptionEnded(std::uint32_t subscriptionId, OpcUa::StatusCode status);
    void addSubscriptionAgain(std::size_t first, std::size_t end);
    // The pause before the subscription of the requests from `first` is
    // made again; the next one is twice as long.
    std::chrono::milliseconds nextRetry(std::size_t first);
    template <class Work>
    void later(std::chrono::milliseconds delay, Work work);

    bool started = false;
    StackClient client;
    std::shared_ptr<IDriverLogger> logger;
    std::unique_ptr<IOpcUaFunctions> functions;
    ValueCallback valueCallback;
    OPCUAConnectionConfigParameters parameters;
    std::vector<SubscriberRequest> subscriberRequests;
    std::vector<Subscription> subscriptions;
    // The next pause of each subscription, by its first request.
    std::map<std::size_t, std::chrono::milliseconds> retryDelays;
    std::chrono::milliseconds minRetry = MIN_RETRY;
    std::chrono::milliseconds maxRetry = MAX_RETRY;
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
