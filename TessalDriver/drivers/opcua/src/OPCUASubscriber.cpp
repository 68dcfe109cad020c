/*
 * Keeps a connection's monitored items alive and passes their value changes to one callback. The
 * request list is cut into ranges, each with a subscription of its own, and an item's client
 * handle is its place in the list plus one. Notifications come back with that handle, which
 * indexes the identifier table directly. When the server ends a subscription, its range is planned
 * again on the event loop with growing pauses. Each start raises a generation number, so retries
 * planned before it do nothing.
 */
#include "OPCUASubscriber.hpp"

#include "OPCUAValueConverter.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace OstrelIot::DriverOpcua {

OPCUASubscriber::OPCUASubscriber(StackClient client, std::shared_ptr<IDriverLogger> logger,
                                 OPCUAConnectionConfigParameters parameters, std::unique_ptr<IOpcUaFunctions> functions,
                                 std::shared_ptr<boost::asio::io_context> ioContext)
    : client(std::move(client)),
      logger(std::move(logger)),
      functions(std::move(functions)),
      parameters(std::move(parameters)),
      ioContext(std::move(ioContext)) {}

OPCUASubscriber::~OPCUASubscriber() {
    // The stack forgets the subscriptions (and their callbacks into this
    // object) whatever the server answers.
    removeSubscriptions();
}

void OPCUASubscriber::setSubscriberRequests(std::vector<SubscriberRequest> const& requests) {
    subscriberRequests = requests;
    // Planned retries index the request list by range. Starting anew raises the generation, so a
    // retry for the old list cannot run against a shorter new one.
    if (started) start();
}

std::vector<std::uint32_t> OPCUASubscriber::getSubscriptionIds() const {
    std::vector<std::uint32_t> ids;
    ids.reserve(subscriptions.size());
    for (auto const& subscription : subscriptions) ids.push_back(subscription.id);
    return ids;
}

// The old subscriptions go first, then the handle table is rebuilt for the new list, since
// creating subscriptions already reads and clears its entries.
void OPCUASubscriber::start() {
    if (started) removeSubscriptions();
    ++generation;
    retryDelays.clear();
    handleIdentifiers.clear();
    handleIdentifiers.reserve(subscriberRequests.size());
    for (auto const& request : subscriberRequests) handleIdentifiers.push_back(request.identifier);
    std::size_t const count = subscriberRequests.size();
    // Without a limit one subscription is made even for an empty list, while the loop below makes
    // none for it.
    if (parameters.maxMonitored == 0) {
        addSubscription(0, count);
    } else {
        for (std::size_t first = 0; first != count;) {
            // With 250 requests and a limit of 100 the ranges are [0, 100), [100, 200) and [200,
            // 250). Taking the minimum with what is left keeps the last range inside the list.
            std::size_t const end = first + std::min<std::size_t>(parameters.maxMonitored, count - first);
            addSubscription(first, end);
            first = end;
        }
    }
    started = true;
}

void OPCUASubscriber::removeSubscriptions() {
    if (subscriptions.empty()) return;
    OpcUa::DeleteSubscriptionsRequest request;
    request.subscriptionIds = getSubscriptionIds();
    // Cleared after the ids are copied and before the service call, so an end reported for one of
    // them meanwhile finds no entry and plans no retry.
    subscriptions.clear();
    functions->deleteSubscriptions(client, request);
}

// Returns false when the server refuses the subscription, on which addSubscriptionAgain plans its
// next try. Refused single items do not count as a failure here.
bool OPCUASubscriber::addSubscription(std::size_t first, std::size_t end) {
    OpcUa::CreateSubscriptionRequest request;
    request.requestedPublishingInterval = static_cast<double>(parameters.monitoredSampling);
    // Both counts are in publishing intervals and are only requests, which the server may revise.
    // At an interval of 1000 ms, 10 asks for a sign of life after about 10 s without data.
    request.requestedLifetimeCount = 10000;
    request.requestedMaxKeepAliveCount = 10;
    // Zero sets no limit on the notifications in one Publish answer.
    request.maxNotificationsPerPublish = 0;
    request.publishingEnabled = true;
    request.priority = 0;
    OpcUa::SubscriptionCallbacks callbacks;
    callbacks.dataChange = [this](std::uint32_t, std::uint32_t clientHandle, OpcUa::DataValue const& value) {
        onValueChanged(clientHandle, value);
    };
    callbacks.statusChange = [this](std::uint32_t subscriptionId, OpcUa::StatusCode status) {
        onSubscriptionEnded(subscriptionId, status);
    };
    auto const response = functions->createSubscription(client, request, std::move(callbacks));
    if (response.responseHeader.serviceResult != OpcUa::StatusCodes::Good) {
        logger->error("Couldn't add subscription");
        for (std::size_t i = first; i != end; ++i) {
            notifyError(subscriberRequests[i].identifier, static_cast<std::uint32_t>(i) + 1);
            // An empty identifier marks the handle as dead, and onValueChanged drops whatever
            // arrives for it.
            handleIdentifiers[i].clear();
        }
        return false;
    }
    // Recorded before the items are made, so an end reported from here on finds its range. The
    // time tells later whether the subscription lived long enough to reset its pause.
    subscriptions.push_back(Subscription{response.subscriptionId, first, end, std::chrono::steady_clock::now()});
    createMonitoredItems(first, end, response.subscriptionId);
    return true;
}

void OPCUASubscriber::createMonitoredItems(std::size_t first, std::size_t end, std::uint32_t subscriptionId) {
    if (first == end) return;
    OpcUa::CreateMonitoredItemsRequest request;
    request.subscriptionId = subscriptionId;
    request.timestampsToReturn = OpcUa::TimestampsToReturn::Both;
    request.itemsToCreate.reserve(end - first);
    for (std::size_t i = first; i != end; ++i) {
        OpcUa::MonitoredItemCreateRequest item;
        item.itemToMonitor.nodeId = subscriberRequests[i].nodeId;
        item.monitoringMode = OpcUa::MonitoringMode::Reporting;
        // Handles count through the whole list, not per subscription: the request at place 200 has
        // handle 201 even if it is the first of its range. Zero stays unused.
        item.requestedParameters.clientHandle = static_cast<std::uint32_t>(i) + 1;
        item.requestedParameters.samplingInterval = SAMPLING_INTERVAL_MS;
        // A queue of one that discards the oldest keeps the newest sample. At a publishing
        // interval of 1000 ms, four samples of 250 ms shrink to the last one.
        item.requestedParameters.queueSize = 1;
        item.requestedParameters.discardOldest = true;
        request.itemsToCreate.push_back(std::move(item));
    }
    auto const response = functions->createMonitoredItems(client, request);
    for (std::size_t i = 0; i < request.itemsToCreate.size(); ++i) {
        // A failed service applies to each item of the request. Otherwise the item's own status
        // counts, and an item beyond the end of a short answer is treated as refused.
        auto const status = response.responseHeader.serviceResult != OpcUa::StatusCodes::Good
                                ? response.responseHeader.serviceResult
                            : i < response.results.size() ? response.results[i].statusCode
                                                          : OpcUa::StatusCodes::BadUnknownResponse;
        if (status == OpcUa::StatusCodes::Good) continue;
        // This is a reference into the table, so it is cleared only after the log and the callback
        // have used it.
        auto& identifier = handleIdentifiers[first + i];
        logger->error(
            fmt::format("Couldn't add monitored item to subscription {} for node id {}", subscriptionId, identifier));
        notifyError(identifier, static_cast<std::uint32_t>(first + i) + 1);
        identifier.clear();
    }
}

void OPCUASubscriber::notifyError(std::string const& identifier, std::uint32_t clientHandle) {
    if (valueCallback) {
        valueCallback(ReadResult{identifier, ::TagValue(), ::TagState::COMMUNICATION_ERROR, clientHandle});
    }
}

void OPCUASubscriber::onValueChanged(std::uint32_t clientHandle, OpcUa::DataValue const& value) {
    // Handle 0 must be caught here, as subtracting one from it would wrap around.
    if (clientHandle == 0 || clientHandle > handleIdentifiers.size()) return;
    auto const& identifier = handleIdentifiers[clientHandle - 1];
    if (identifier.empty() || !valueCallback) return;
    // One result for every notification: its identifier keeps its storage.
    notification.identifier.assign(identifier);
    notification.value = value.value ? OPCUAValueConverter::opcuaVariantToTagValue(*value.value) : ::TagValue();
    notification.state = OPCUAStateConverter::toState(value.statusOrGood());
    notification.handle = clientHandle;
    notification.type = value.value ? value.value->type() : OpcUa::BuiltinType::Null;
    // The callback gets a reference to a member that the next notification overwrites, so a
    // receiver that keeps the result must copy it.
    valueCallback(notification);
}

template <class Work>
void OPCUASubscriber::later(std::chrono::milliseconds delay, Work work) {
    auto guarded = [alive = std::weak_ptr<int>(lifetime), planned = generation, this, work = std::move(work)] {
        // The lifetime is tested first because reading the generation already touches this object,
        // which may be gone by then.
        if (alive.expired() || planned != generation) return;
        work();
    };
    // Even without a pause the work is posted, not called, so it runs after the stack call that
    // reported the end has returned.
    if (delay.count() == 0) {
        boost::asio::post(*ioContext, std::move(guarded));
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(*ioContext, delay);
    // The handler holds the timer, which would otherwise be destroyed, and so cancelled, at the
    // end of this method.
    timer->async_wait([timer, guarded = std::move(guarded)](boost::system::error_code const&) { guarded(); });
}

void OPCUASubscriber::onSubscriptionEnded(std::uint32_t subscriptionId, OpcUa::StatusCode status) {
    auto const found = std::find_if(subscriptions.begin(), subscriptions.end(), [&](Subscription const& subscription) {
        return subscription.id == subscriptionId;
    });
    // An id that is not in the list was removed by this side or already handled, so nothing is
    // made again.
    if (found == subscriptions.end()) return;
    // Copied before the erase, which invalidates the iterator.
    auto const [id, first, end, created] = *found;
    subscriptions.erase(found);
    // Must come before nextRetry, so that a long-lived subscription gets the shortest pause again.
    if (std::chrono::steady_clock::now() - created >= maxRetry) retryDelays.erase(first);
    auto const delay = nextRetry(first);
    logger->warning(fmt::format("Subscription {} was ended by the server ({}), it is made again in {} ms", id,
                                OpcUa::statusCodeName(status), delay.count()));
    if (!ioContext) return;
    later(delay, [this, first = first, end = end] { addSubscriptionAgain(first, end); });
}

std::chrono::milliseconds OPCUASubscriber::nextRetry(std::size_t first) {
    // The entry is added only if the range has none. With the default limits the calls return
    // 1000, 2000, 4000, 8000, 16000 and then 30000 ms, as twice 16000 is capped.
    auto const [entry, added] = retryDelays.try_emplace(first, minRetry);
    auto const delay = entry->second;
    entry->second = std::min(delay * 2, maxRetry);
    return delay;
}

void OPCUASubscriber::addSubscriptionAgain(std::size_t first, std::size_t end) {
    // A refusal cleared these identifiers, so they are restored before each try. Items refused one
    // by one earlier get another chance this way too.
    for (std::size_t i = first; i != end; ++i) handleIdentifiers[i] = subscriberRequests[i].identifier;
    if (addSubscription(first, end)) return;
    // The refused try has reported an error for each item of the range, and the next one waits for
    // the longer pause.
    later(nextRetry(first), [this, first, end] { addSubscriptionAgain(first, end); });
}

}  // namespace OstrelIot::DriverOpcua
