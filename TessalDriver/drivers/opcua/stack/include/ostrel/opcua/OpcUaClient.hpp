#pragma once

#include "ostrel/opcua/BuiltinTypes.hpp"
#include "ostrel/opcua/ClientConfig.hpp"
#include "ostrel/opcua/WaitInterrupt.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"
#include "ostrel/opcua/StatusCode.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::OpcUa {

// What a subscription reports to its owner. The callbacks run inside the
// client's calls (runIterate mostly, but any call that waits for a reply),
// on the caller's thread; they must not call the client.
struct SubscriptionCallbacks {
    // One changed value of the monitored item with this client handle.
    std::function<void(std::uint32_t subscriptionId, std::uint32_t clientHandle, DataValue const& value)> dataChange;
    // The server's sign of life for a subscription with nothing to report.
    std::function<void(std::uint32_t subscriptionId)> keepAlive;
    // The server ended the subscription (its StatusChangeNotification, for
    // example BadTimeout): no more notifications come for it.
    std::function<void(std::uint32_t subscriptionId, StatusCode status)> statusChange;
};

// A client of one OPC UA server over "opc.tcp": one secure channel (None,
// or signed / signed and encrypted, see ClientConfig) and one session. Everything runs on the
// caller's thread: the network is only worked on inside the calls (connect,
// the services, runIterate), which block for at most the configured timeout
// per request. Not safe for use from several threads at once.
//
// Service calls answer a response whose serviceResult carries a failure of
// the call as a whole (the server's ServiceFault, a timeout, a lost
// connection); the value helpers answer a single status code.
class OpcUaClient {
public:
    explicit OpcUaClient(ClientConfig config = {});
    ~OpcUaClient();
    OpcUaClient(OpcUaClient const&) = delete;
    OpcUaClient& operator=(OpcUaClient const&) = delete;

    // The settings used by the next connect; the state callback applies at once.
    ClientConfig& config() { return clientConfig; }
    // Puts the settings back to their defaults (the state callback too).
    void resetConfig();
    // From the next connect on, the client's waits end when the interrupt
    // is given (kept through resetConfig: it is no setting of the server's).
    void interruptWith(std::shared_ptr<WaitInterrupt const> interrupt);

    // Opens channel and session with the configured identity. A client that
    // is connected already answers Good at once.
    StatusCode connect(std::string const& endpointUrl);
    // Sets the identity to user name and password, then connects.
    StatusCode connectUsername(std::string const& endpointUrl, std::string const& userName,
                               std::string const& password);
    // Closes session and channel; a client that is not connected answers Good.
    StatusCode disconnect();

    // The request's header is filled in here; the rest is sent as it is, so
    // a poller can keep one request and send it again and again.
    ReadResponse read(ReadRequest& request);
    ReadResponse read(ReadRequest&& request) { return read(request); }
    WriteResponse write(WriteRequest& request);
    WriteResponse write(WriteRequest&& request) { return write(request); }
    // Continuation points are not followed: a request asks for as many
    // references per node as it can use.
    BrowseResponse browse(BrowseRequest& request);

    // The Value attribute of one node: the service result, or when that is
    // Good the status of the value. An empty value reads as an empty variant.
    StatusCode readValueAttribute(NodeId const& nodeId, Variant& value);
    // Writes the Value attribute of one node: the service result, or when
    // that is Good the result of the one write.
    StatusCode writeValueAttribute(NodeId const& nodeId, Variant const& value);

    // A subscription whose notifications go to the callbacks. While the
    // client has subscriptions it keeps Publish requests at the server,
    // acknowledges what arrived with the next of them and hands every
    // notification to its subscription's callbacks. Subscriptions live as
    // long as the session: after a lost connection the owner creates them
    // anew (nothing is republished).
    CreateSubscriptionResponse createSubscription(CreateSubscriptionRequest& request, SubscriptionCallbacks callbacks);
    // Sends the items in as many requests as the server's limit of items per
    // call (and maxMonitoredItemsPerCall) asks for; the results come back in
    // the order of the items. A request of several that fails as a whole
    // gives each of its items that request's service result; the response's
    // own service result is bad only when not one request went through.
    CreateMonitoredItemsResponse createMonitoredItems(CreateMonitoredItemsRequest& request);
    CreateMonitoredItemsResponse createMonitoredItems(CreateMonitoredItemsRequest&& request) {
        return createMonitoredItems(request);
    }
    // The subscriptions are forgotten here whatever the server answers.
    DeleteSubscriptionsResponse deleteSubscriptions(DeleteSubscriptionsRequest& request);
    DeleteSubscriptionsResponse deleteSubscriptions(DeleteSubscriptionsRequest&& request) {
        return deleteSubscriptions(request);
    }
    std::size_t subscriptionCount() const;

    // Works on the connection for up to timeoutMs: receives what the server
    // sends (notifications included), notices a lost connection, a server
    // that stopped answering Publish requests, and renews the channel token
    // in time.
    StatusCode runIterate(std::uint32_t timeoutMs);

    SecureChannelState channelState() const;
    SessionState sessionState() const;
    StatusCode connectStatus() const;
    ClientStatistics statistics() const;
    // The endpoint the session was opened on (empty before the first connect).
    EndpointDescription const& endpoint() const;

private:
    // The client's parts: the channel as the services use it, the session
    // on it, the subscriptions and their Publish loop.
    struct Parts;

    ClientConfig clientConfig;
    ClientStatistics clientStatistics;
    std::unique_ptr<Parts> parts;
};

}  // namespace OstrelIot::OpcUa
