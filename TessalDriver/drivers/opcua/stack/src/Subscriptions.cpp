/*
 * Keeps Publish requests waiting at the server while there are subscriptions, and turns their
 * answers into calls of the subscribers' callbacks. create() records a subscription and starts the
 * loop; takeUnawaited() then strikes off the answered request, has its notifications delivered and
 * tops the requests up again. Acknowledgements gathered during delivery travel with the next
 * Publish request. The map of subscriptions steers it all: once it is empty nothing more is sent,
 * and forget() puts the loop back to its initial state.
 */
#include "Subscriptions.hpp"

#include "AttributeServices.hpp"

#include <algorithm>
#include <limits>

namespace OstrelIot::OpcUa {

namespace {

// Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall.
constexpr std::uint32_t MAX_MONITORED_ITEMS_PER_CALL_NODE = 11714;
// A monitored item notification: client handle and the encoding mask of
// its data value.
constexpr std::size_t MIN_ITEM_NOTIFICATION_SIZE = 5;

// Puts a local refusal where a server's own would be, so that callers check one field for both.
template <typename Response>
Response refused(StatusCode status) {
    Response response;
    response.responseHeader.serviceResult = status;
    return response;
}

}  // namespace

CreateSubscriptionResponse Subscriptions::create(CreateSubscriptionRequest& request, SubscriptionCallbacks callbacks) {
    if (channel.sessionState() != SessionState::Activated) {
        return refused<CreateSubscriptionResponse>(StatusCodes::BadConnectionClosed);
    }
    auto response = channel.call<CreateSubscriptionResponse>(request);
    if (isBad(response.responseHeader.serviceResult)) {
        return response;
    }
    // Revised values come from outside: bounded to a day.
    double const keepAliveMs =
        std::clamp(response.revisedPublishingInterval * response.revisedMaxKeepAliveCount, 0.0, 86400000.0);
    // The keep-alive period is interval times count: 500 ms and a count of 10 give 5000 ms. The
    // entry must be in the map before the next step, as sendPublishRequests() does nothing while
    // there are no subscriptions.
    subscriptions[response.subscriptionId] =
        Subscription{std::move(callbacks), std::chrono::milliseconds(static_cast<std::int64_t>(keepAliveMs))};
    if (auto status = sendPublishRequests(); status != StatusCodes::Good) {
        response.responseHeader.serviceResult = status;
    }
    return response;
}

CreateMonitoredItemsResponse Subscriptions::createMonitoredItems(CreateMonitoredItemsRequest& request) {
    if (channel.sessionState() != SessionState::Activated) {
        return refused<CreateMonitoredItemsResponse>(StatusCodes::BadConnectionClosed);
    }
    // 0 means that this session has not asked yet. The smaller limit wins: 1000 configured and 400
    // from the server give 400. A failed read, another type or a server value of 0 leaves the
    // configured limit, where 0 stands for no limit.
    if (itemsPerCall == 0) {
        // Read into a local and taken only when the session lives on: the
        // call may work on whatever else the server sends meanwhile.
        std::uint32_t perCall = clientConfig.maxMonitoredItemsPerCall == 0 ? std::numeric_limits<std::uint32_t>::max()
                                                                           : clientConfig.maxMonitoredItemsPerCall;
        Variant limit;
        if (readValueAttribute(channel, NodeId(0, MAX_MONITORED_ITEMS_PER_CALL_NODE), limit) == StatusCodes::Good &&
            limit.isScalar() && limit.type() == BuiltinType::UInt32 && limit.value<BuiltinType::UInt32>() > 0) {
            perCall = std::min(perCall, limit.value<BuiltinType::UInt32>());
        }
        // The session may have ended during the read. itemsPerCall then stays 0, so that the next
        // session asks for its own limit.
        if (channel.sessionState() != SessionState::Activated) {
            return refused<CreateMonitoredItemsResponse>(StatusCodes::BadConnectionClosed);
        }
        itemsPerCall = perCall;
    }
    // Never 0, whatever happens to the client inside the calls below: the
    // parts must move on.
    std::size_t const perCall = std::max<std::uint32_t>(itemsPerCall, 1);
    auto const& items = request.itemsToCreate;
    if (items.size() <= perCall) {
        return channel.call<CreateMonitoredItemsResponse>(request);
    }
    // The results must line up by index with the items asked for, across all the parts. 2500 items
    // at 1000 per call go out from offsets 0, 1000 and 2000, the last part with 500.
    CreateMonitoredItemsResponse total;
    total.results.reserve(items.size());
    StatusCode firstRefusal = StatusCodes::Good;
    bool anyAccepted = false;
    CreateMonitoredItemsRequest part;
    part.subscriptionId = request.subscriptionId;
    part.timestampsToReturn = request.timestampsToReturn;
    for (std::size_t offset = 0; offset < items.size(); offset += perCall) {
        std::size_t const count = std::min(perCall, items.size() - offset);
        auto const first = items.begin() + static_cast<std::ptrdiff_t>(offset);
        part.itemsToCreate.assign(first, first + static_cast<std::ptrdiff_t>(count));
        auto response = channel.call<CreateMonitoredItemsResponse>(part);
        StatusCode status = response.responseHeader.serviceResult;
        // A result too few or too many would shift the results of the later parts onto the wrong
        // items, so such an answer counts as a refusal of the whole part.
        if (isGood(status) && response.results.size() != count) {
            status = StatusCodes::BadUnexpectedError;
        }
        if (isBad(status)) {
            if (firstRefusal == StatusCodes::Good) {
                firstRefusal = status;
            }
            // Each item of a refused part gets the part's status, which keeps the indexes of the
            // following parts right. The loop goes on, since other parts may still be accepted.
            total.results.resize(total.results.size() + count, MonitoredItemCreateResult{status, 0, 0, 0, {}});
            continue;
        }
        anyAccepted = true;
        total.responseHeader = response.responseHeader;
        std::move(response.results.begin(), response.results.end(), std::back_inserter(total.results));
    }
    // One accepted part makes the whole call Good, so callers must look at the status of each
    // item. Only when no part was accepted does the first refusal become the result.
    total.responseHeader.serviceResult = anyAccepted ? StatusCodes::Good : firstRefusal;
    return total;
}

// The local entries go first, whatever the session's state or the server's answer: notifications
// that arrive during the call find no subscription and are dropped.
DeleteSubscriptionsResponse Subscriptions::remove(DeleteSubscriptionsRequest& request) {
    for (auto const id : request.subscriptionIds) {
        subscriptions.erase(id);
    }
    if (subscriptions.empty()) {
        forget();
    }
    if (channel.sessionState() != SessionState::Activated) {
        return refused<DeleteSubscriptionsResponse>(StatusCodes::BadConnectionClosed);
    }
    return channel.call<DeleteSubscriptionsResponse>(request);
}

void Subscriptions::forget() {
    subscriptions.clear();
    // Publish requests still at the server are answered into the void.
    publishRequestIds.clear();
    acknowledgements.clear();
    // Undoes a reduction made after BadTooManyPublishRequests, so that the next subscription
    // starts again from the configured number.
    publishTarget = clientConfig.maxPublishRequests;
    nextPublishDeadline = TimePoint::max();
}

// The map is moved out and the loop reset before any callback runs. A callback that creates a new
// subscription thus adds it to the fresh state, and it is not wiped afterwards.
void Subscriptions::endAll(StatusCode status) {
    auto ended = std::move(subscriptions);
    forget();
    for (auto const& [id, subscription] : ended) {
        if (subscription.callbacks.statusChange) {
            subscription.callbacks.statusChange(id, status);
        }
    }
}

StatusCode Subscriptions::sendPublishRequests() {
    if (subscriptions.empty() || channel.sessionState() != SessionState::Activated || !channel.isOpen()) {
        return StatusCodes::Good;
    }
    // One request more than there are subscriptions, within the target and never below one: 3
    // subscriptions with a target of 10 give 4, with a target of 2 they give 2.
    std::size_t const wanted = std::min<std::size_t>(std::max<std::size_t>(publishTarget, 1), subscriptions.size() + 1);
    if (publishRequestIds.size() >= wanted) {
        return StatusCodes::Good;
    }
    // The deadline starts here only when no request was waiting. Topping up beside older requests
    // must not postpone the answer already due from them.
    if (publishRequestIds.empty()) {
        nextPublishDeadline = Clock::now() + longestKeepAlive() + std::chrono::milliseconds(clientConfig.timeoutMs);
    }
    while (publishRequestIds.size() < wanted) {
        PublishRequest request;
        channel.fillHeader(request.requestHeader);
        // The server holds it until it has something to say, a keep-alive at
        // the latest: no time-out of its own.
        request.requestHeader.timeoutHint = 0;
        // The first request of a round takes all the acknowledgements, and the others go out with
        // none. The clear() gives the moved-from vector a definite state.
        request.subscriptionAcknowledgements = std::move(acknowledgements);
        acknowledgements.clear();
        std::string body;
        BinaryEncoder encoder(body);
        encodeMessage(encoder, request);
        std::uint32_t requestId = 0;
        if (auto status = channel.post(body, requestId); status != StatusCodes::Good) {
            return status;
        }
        // post() does not wait for the answer; this id is how takeUnawaited() recognises it later.
        publishRequestIds.push_back(requestId);
    }
    return StatusCodes::Good;
}

StatusCode Subscriptions::takeUnawaited(ReceivedMessage& message) {
    auto const pending = std::find(publishRequestIds.begin(), publishRequestIds.end(), message.requestId);
    if (pending == publishRequestIds.end()) {
        return StatusCodes::Good;  // the late reply of a request given up earlier
    }
    // Struck off before the response is handled, because takePublishResponse() may derive the new
    // target from the number of requests left. Topping up comes last, so that it carries the
    // acknowledgements just gathered and keeps to that target.
    publishRequestIds.erase(pending);
    takePublishResponse(message);
    return sendPublishRequests();
}

std::chrono::milliseconds Subscriptions::longestKeepAlive() const {
    std::chrono::milliseconds longest{0};
    for (auto const& [id, subscription] : subscriptions) {
        longest = std::max(longest, subscription.keepAlive);
    }
    return longest;
}

void Subscriptions::takePublishResponse(ReceivedMessage& message) {
    ++clientStatistics.publishResponses;
    // Any answer to a Publish request proves that the server works, even a fault or a message too
    // large to take, so the deadline moves before the content is looked at.
    nextPublishDeadline = Clock::now() + longestKeepAlive() + std::chrono::milliseconds(clientConfig.timeoutMs);
    if (message.status != StatusCodes::Good) {
        return;  // too large to take: the notifications are lost, the loop goes on
    }
    // The type id ahead of the body tells a PublishResponse from a ServiceFault, of which only the
    // response header is read. An unknown type or a decoding error becomes a service result too,
    // and runs through the same handling of bad results below.
    PublishResponse response;
    try {
        BinaryDecoder decoder(message.body);
        NodeId typeId;
        decode(decoder, typeId);
        if (typeId == NodeId(0, PublishResponse::BINARY_ENCODING_ID)) {
            decode(decoder, response);
        } else if (typeId == NodeId(0, ServiceFault::BINARY_ENCODING_ID)) {
            decode(decoder, response.responseHeader);
        } else {
            response.responseHeader.serviceResult = StatusCodes::BadUnknownResponse;
        }
    } catch (CodecError const& error) {
        response.responseHeader.serviceResult = error.code();
    }
    StatusCode const result = response.responseHeader.serviceResult;
    if (isBad(result)) {
        if (result == StatusCodes::BadTimeout || result == StatusCodes::BadRequestTimeout) {
            return;  // sent again by the caller
        }
        if (result == StatusCodes::BadTooManyPublishRequests) {
            // The refused request is already struck off, so what is left is what the server
            // accepted: of 5 requests with one refused, the target becomes 4. At least one is
            // kept, or the loop would stop.
            publishTarget = std::max<std::size_t>(publishRequestIds.size(), 1);
            return;
        }
        if (ServiceChannel::sessionLost(result)) {
            channel.endSession(result);
            return;
        }
        // The server takes no more Publish requests (BadNoSubscription when
        // it dropped our subscriptions): they are over.
        endAll(result);
        return;
    }
    deliverNotifications(response.subscriptionId, response.notificationMessage);
}

void Subscriptions::deliverNotifications(std::uint32_t subscriptionId, NotificationMessage const& message) {
    auto const found = subscriptions.find(subscriptionId);
    if (found == subscriptions.end()) {
        return;  // deleted meanwhile
    }
    if (message.notificationData.empty()) {
        ++clientStatistics.keepAlives;
        if (found->second.callbacks.keepAlive) {
            found->second.callbacks.keepAlive(subscriptionId);
        }
        return;
    }
    // A keep-alive carries the next sequence number without using it: only
    // real notification messages are acknowledged.
    acknowledgements.push_back(SubscriptionAcknowledgement{subscriptionId, message.sequenceNumber});
    SubscriptionCallbacks const& callbacks = found->second.callbacks;
    for (auto const& data : message.notificationData) {
        // Only binary bodies can be read by the decoder below; others are passed over, though the
        // message has been acknowledged.
        if (data.encoding != ExtensionObject::Encoding::ByteString) {
            continue;
        }
        if (data.typeId == NodeId(0, DataChangeNotification::BINARY_ENCODING_ID)) {
            // Item by item, without a list of them all: a message may hold
            // tens of thousands.
            try {
                BinaryDecoder decoder(data.body);
                std::size_t const count = decoder.readArrayLength(MIN_ITEM_NOTIFICATION_SIZE);
                // One item is decoded into again and again, so its value holds only until the next
                // round.
                MonitoredItemNotification item;
                for (std::size_t i = 0; i < count; ++i) {
                    decode(decoder, item);
                    ++clientStatistics.dataChanges;
                    if (callbacks.dataChange) {
                        callbacks.dataChange(subscriptionId, item.clientHandle, item.value);
                    }
                }
            } catch (CodecError const&) {
                // The items before the damage were delivered; the rest is lost.
            }
        } else if (data.typeId == NodeId(0, StatusChangeNotification::BINARY_ENCODING_ID)) {
            StatusChangeNotification change;
            try {
                BinaryDecoder decoder(data.body);
                decode(decoder, change);
            } catch (CodecError const& error) {
                // An unreadable status change still ends the subscription, with the decoding error
                // as its status.
                change.status = error.code();
            }
            // Copied because erase() destroys the entry that holds it. Erasing before the call
            // lets the callback find the subscription gone, and the return is needed because found
            // and callbacks no longer refer to anything.
            auto const statusChange = callbacks.statusChange;
            subscriptions.erase(found);
            if (subscriptions.empty()) {
                forget();
            }
            if (statusChange) {
                statusChange(subscriptionId, change.status);
            }
            return;
        }
    }
}

}  // namespace OstrelIot::OpcUa
