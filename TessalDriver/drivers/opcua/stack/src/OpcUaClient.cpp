// The client's front: it composes its parts and orders the steps of a
// connection, its end and the loop that works on it between calls.
#include "ostrel/opcua/OpcUaClient.hpp"

#include "AttributeServices.hpp"
#include "SecuredConnection.hpp"
#include "ServiceChannel.hpp"
#include "Session.hpp"
#include "Subscriptions.hpp"

#include <algorithm>

namespace OstrelIot::OpcUa {

ApplicationDescription ClientConfig::defaultClientDescription() {
    ApplicationDescription description;
    description.applicationUri = "urn:ostrel-iot:opcua-client";
    description.productUri = "urn:ostrel-iot";
    description.applicationName = LocalizedText{"en", "ostrel-iot OPC UA client"};
    description.applicationType = ApplicationType::Client;
    return description;
}

// There is no default case, so a compiler that warns about unhandled enumerators points out a
// state added later. "Unknown" is left for values outside the enumeration.
std::string_view secureChannelStateName(SecureChannelState state) {
    switch (state) {
        case SecureChannelState::Fresh: return "Fresh";
        case SecureChannelState::Connecting: return "Connecting";
        case SecureChannelState::HelSent: return "HelSent";
        case SecureChannelState::AckReceived: return "AckReceived";
        case SecureChannelState::OpnSent: return "OpnSent";
        case SecureChannelState::Open: return "Open";
        case SecureChannelState::Closing: return "Closing";
        case SecureChannelState::Closed: return "Closed";
    }
    return "Unknown";
}

std::string_view sessionStateName(SessionState state) {
    switch (state) {
        case SessionState::Closed: return "Closed";
        case SessionState::CreateRequested: return "CreateRequested";
        case SessionState::Created: return "Created";
        case SessionState::ActivateRequested: return "ActivateRequested";
        case SessionState::Activated: return "Activated";
        case SessionState::Closing: return "Closing";
    }
    return "Unknown";
}

struct OpcUaClient::Parts {
    // The subscriptions take what the channel receives unasked; the channel
    // is made after them and only kept by them until then.
    Parts(ClientConfig& config, ClientStatistics& statistics)
        : subscriptions(channel, config, statistics),
          channel(config, statistics, subscriptions),
          session(channel, config) {}

    // The order of declaration decides the order of construction, whatever the initializer list
    // says. Destruction runs backwards, so the channel is gone before the subscriptions it was
    // given.
    Subscriptions subscriptions;
    ServiceChannel channel;
    Session session;
};

// Parts is handed references to clientConfig and clientStatistics, so the class must declare both
// ahead of parts.
OpcUaClient::OpcUaClient(ClientConfig config)
    : clientConfig(std::move(config)), parts(std::make_unique<Parts>(clientConfig, clientStatistics)) {}

OpcUaClient::~OpcUaClient() {
    // Going away is not news for whoever listens.
    clientConfig.stateCallback = nullptr;
    // Needs the parts alive, which they are: members are destroyed only after this body.
    disconnect();
}

// Assigns into the same object, so the references handed to the parts stay valid. An open
// connection is not ended by this.
void OpcUaClient::resetConfig() { clientConfig = ClientConfig(); }

void OpcUaClient::interruptWith(std::shared_ptr<WaitInterrupt const> interrupt) {
    parts->channel.interruptWith(std::move(interrupt));
}

// A copy taken at the time of the call; it does not follow later work of the client.
ClientStatistics OpcUaClient::statistics() const { return clientStatistics; }
SecureChannelState OpcUaClient::channelState() const { return parts->channel.channelState(); }
SessionState OpcUaClient::sessionState() const { return parts->channel.sessionState(); }
StatusCode OpcUaClient::connectStatus() const { return parts->channel.connectStatus(); }
EndpointDescription const& OpcUaClient::endpoint() const { return parts->session.endpoint(); }
std::size_t OpcUaClient::subscriptionCount() const { return parts->subscriptions.count(); }

// --- Connection -------------------------------------------------------------

StatusCode OpcUaClient::connect(std::string const& endpointUrl) {
    auto& channel = parts->channel;
    // The URL is not compared here: while a session is activated, connecting to another server
    // needs a disconnect first.
    if (channel.isOpen() && channel.sessionState() == SessionState::Activated) {
        return StatusCodes::Good;
    }
    auto const address = parseEndpointUrl(endpointUrl);
    if (!address) {
        channel.fail(StatusCodes::BadTcpEndpointUrlInvalid);
        return StatusCodes::BadTcpEndpointUrlInvalid;
    }
    // Stays null without security, and the channel is then connected with no ChannelSecurity.
    std::unique_ptr<ChannelSecurity> security;
    if (clientConfig.securityMode != MessageSecurityMode::None) {
        channel.setStates(SecureChannelState::Connecting, SessionState::Closed, StatusCodes::Good);
        if (auto status =
                prepareChannelSecurity(channel, clientConfig, clientStatistics, *address, endpointUrl, security);
            status != StatusCodes::Good) {
            channel.fail(status);
            return status;
        }
    }
    // Comes before the channel connects, so the subscriptions are set for the new session before
    // messages can reach them.
    parts->subscriptions.startSession();
    if (auto status = channel.connect(*address, endpointUrl, std::move(security)); status != StatusCodes::Good) {
        return status;
    }
    StatusCode status = channel.openChannel();
    if (status == StatusCodes::Good) {
        status = parts->session.open(endpointUrl);
        // An authentication token means that the server holds a session even though opening it
        // failed, for instance when activation was refused. It is closed while the channel can
        // still carry the request, rather than left behind at the server.
        if (status != StatusCodes::Good && channel.isOpen() && channel.hasAuthenticationToken()) {
            parts->session.closeQuietly();
        }
    }
    if (status == StatusCodes::Good) {
        return status;
    }
    // A step that lost the connection has reported why already.
    if (status == StatusCodes::BadConnectionClosed && isBad(channel.connectStatus())) {
        // If connectStatus holds BadTimeout, for example, the caller gets that instead of the bare
        // BadConnectionClosed.
        status = channel.connectStatus();
    }
    channel.fail(status);
    return status;
}

StatusCode OpcUaClient::connectUsername(std::string const& endpointUrl, std::string const& userName,
                                        std::string const& password) {
    // The identity stays in the configuration, so later calls of connect use it as well. With a
    // session already activated, connect returns at once and the new identity waits for the next
    // session.
    clientConfig.userIdentity = UserIdentity{UserIdentity::Kind::UserName, userName, password};
    return connect(endpointUrl);
}

StatusCode OpcUaClient::disconnect() {
    auto& channel = parts->channel;
    if (!channel.isOpen()) {
        // Without an open channel there is nobody to say goodbye to, so only the local side is
        // cleared. A client that never tried to connect stays Fresh; otherwise the status is
        // passed on unchanged, so the reason of a lost connection can still be read afterwards.
        channel.release();
        if (channel.channelState() != SecureChannelState::Fresh) {
            channel.setStates(SecureChannelState::Closed, SessionState::Closed, channel.connectStatus());
        }
        return StatusCodes::Good;
    }
    // The token also covers a session that was created but not activated, which the server has to
    // be told about just the same.
    if (channel.sessionState() == SessionState::Activated || channel.hasAuthenticationToken()) {
        channel.setStates(SecureChannelState::Open, SessionState::Closing, channel.connectStatus());
        parts->session.closeQuietly();
    }
    // The session's close request travels over the channel, so the channel may go only after it.
    channel.close();
    parts->subscriptions.sessionEnded();
    channel.setStates(SecureChannelState::Closed, SessionState::Closed, StatusCodes::Good);
    return StatusCodes::Good;
}

StatusCode OpcUaClient::runIterate(std::uint32_t timeoutMs) {
    auto& channel = parts->channel;
    auto& subscriptions = parts->subscriptions;
    if (!channel.isOpen()) {
        return StatusCodes::BadConnectionClosed;
    }
    // One deadline for the whole call, so messages that arrive do not extend it. With a timeout of
    // 0 the loop still runs one pass: renewal, publish requests and one receive.
    auto const deadline = deadlineAfter(timeoutMs);
    for (;;) {
        // The renewal goes ahead of the publish requests, so these are sent after it when both are
        // due.
        if (auto status = channel.renewIfDue(); status != StatusCodes::Good) {
            return status;
        }
        if (auto status = subscriptions.sendPublishRequests(); status != StatusCodes::Good) {
            return status;
        }
        // Taken once per pass, so that the check here and the wait below rest on the same answer.
        bool const publishing = subscriptions.publishing();
        if (publishing && Clock::now() >= subscriptions.publishDeadline()) {
            // Connected but mute: a server that is stopped or hangs.
            channel.fail(StatusCodes::BadTimeout);
            return StatusCodes::BadConnectionClosed;
        }
        // Wake up for a renewal that falls due while waiting.
        auto const until = std::min(
            {deadline, channel.renewAt(), publishing ? subscriptions.publishDeadline() : Clock::time_point::max()});
        ReceivedMessage message;
        StatusCode const status = channel.receive(message, until);
        // The wait may end early without the call being over. With a timeout of 1000 ms and a
        // renewal due in 300 ms, receive gives up after 300 ms, the deadline is not reached, and
        // the next pass renews before waiting again.
        if (status == StatusCodes::BadTimeout) {
            if (Clock::now() >= deadline) {
                return StatusCodes::Good;
            }
            continue;
        }
        // The cause goes to the channel, while the caller learns only that the connection is gone.
        if (status != StatusCodes::Good) {
            channel.fail(status);
            return StatusCodes::BadConnectionClosed;
        }
        // No service call is waiting at this point, so whatever arrives counts as unasked.
        // Afterwards the loop starts over, which gives sendPublishRequests another turn before the
        // next wait.
        if (auto const taken = channel.takeUnsolicited(message); taken != StatusCodes::Good) {
            return taken;
        }
        // A server that keeps sending ends the call at its deadline too.
        if (Clock::now() >= deadline) {
            return StatusCodes::Good;
        }
    }
}

// --- Services -----------------------------------------------------------------

ReadResponse OpcUaClient::read(ReadRequest& request) { return readAttributes(parts->channel, request); }

WriteResponse OpcUaClient::write(WriteRequest& request) { return writeAttributes(parts->channel, request); }

BrowseResponse OpcUaClient::browse(BrowseRequest& request) { return browseReferences(parts->channel, request); }

StatusCode OpcUaClient::readValueAttribute(NodeId const& nodeId, Variant& value) {
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return OpcUa::readValueAttribute(parts->channel, nodeId, value);
}

StatusCode OpcUaClient::writeValueAttribute(NodeId const& nodeId, Variant const& value) {
    return OpcUa::writeValueAttribute(parts->channel, nodeId, value);
}

CreateSubscriptionResponse OpcUaClient::createSubscription(CreateSubscriptionRequest& request,
                                                           SubscriptionCallbacks callbacks) {
    // Goes through the subscriptions rather than straight to the channel, as reads do, because
    // that part receives the messages the callbacks are meant for.
    return parts->subscriptions.create(request, std::move(callbacks));
}

CreateMonitoredItemsResponse OpcUaClient::createMonitoredItems(CreateMonitoredItemsRequest& request) {
    return parts->subscriptions.createMonitoredItems(request);
}

DeleteSubscriptionsResponse OpcUaClient::deleteSubscriptions(DeleteSubscriptionsRequest& request) {
    // The part that answers subscriptionCount and drives publishing in runIterate has to take part
    // in the deletion, so this must not bypass it.
    return parts->subscriptions.remove(request);
}

}  // namespace OstrelIot::OpcUa
