#include "ServiceChannel.hpp"

#include <algorithm>

namespace OstrelIot::OpcUa {

bool ServiceChannel::sessionLost(StatusCode code) {
    return code == StatusCodes::BadSessionIdInvalid || code == StatusCodes::BadSessionClosed ||
           code == StatusCodes::BadSessionNotActivated;
}

void ServiceChannel::log(LogLevel level, std::string_view text) const {
    if (config_.log) {
        config_.log(level, text);
    }
}

void ServiceChannel::setStates(SecureChannelState channel, SessionState session, StatusCode status) {
    if (channel == channelState_ && session == sessionState_ && status == connectStatus_) {
        return;
    }
    channelState_ = channel;
    sessionState_ = session;
    connectStatus_ = status;
    // A copy: the callback may replace itself through config().
    if (auto callback = config_.stateCallback) {
        callback(channel, session, status);
    }
}

void ServiceChannel::forgetToken() {
    authenticationToken_ = NodeId();
    renewAt_ = TimePoint::max();
    renewRequestId_ = 0;
}

void ServiceChannel::fail(StatusCode status) {
    if (channel_) {
        channel_->close();
    }
    events_.sessionEnded();
    forgetToken();
    setStates(SecureChannelState::Closed, SessionState::Closed, status);
}

void ServiceChannel::endSession(StatusCode status) {
    authenticationToken_ = NodeId();
    events_.sessionEnded();
    setStates(channelState_, SessionState::Closed, status);
}

void ServiceChannel::fillHeader(RequestHeader& header) {
    header.authenticationToken = authenticationToken_;
    header.timestamp = dateTimeNow();
    header.requestHandle = ++requestHandle_;
    header.timeoutHint = config_.timeoutMs;
}

// --- Requests and their replies ----------------------------------------------

StatusCode ServiceChannel::exchange(MessageType type, std::string const& body, Reply& reply) {
    if (!isOpen()) {
        return StatusCodes::BadConnectionClosed;
    }
    auto const deadline = deadlineAfter(config_.timeoutMs);
    std::uint32_t const requestId = channel_->nextRequestId();
    StatusCode const sent = channel_->send(type, requestId, body, deadline);
    if (sent == StatusCodes::BadRequestTooLarge) {
        return sent;  // nothing went out; the channel is fine
    }
    if (sent != StatusCodes::Good) {
        fail(sent);
        return StatusCodes::BadConnectionClosed;
    }
    return awaitReply(requestId, deadline, reply);
}

StatusCode ServiceChannel::awaitReply(std::uint32_t requestId, TimePoint deadline, Reply& reply) {
    for (;;) {
        ReceivedMessage message;
        StatusCode const status = channel_->receive(message, deadline);
        if (status != StatusCodes::Good) {
            // A call that runs out of time leaves the channel in an unknown
            // state (the reply may still come): it is closed, and the caller
            // learns that the connection is gone.
            fail(status);
            return StatusCodes::BadConnectionClosed;
        }
        if (message.requestId != requestId) {
            if (auto const taken = takeUnsolicited(message); taken != StatusCodes::Good) {
                return taken;
            }
            // Other messages (Publish responses, or a flood of anything)
            // never stretch the call past its deadline.
            if (Clock::now() >= deadline) {
                fail(StatusCodes::BadTimeout);
                return StatusCodes::BadConnectionClosed;
            }
            continue;
        }
        if (message.status != StatusCodes::Good) {
            return message.status;
        }
        reply.body = std::move(message.body);
        return StatusCodes::Good;
    }
}

StatusCode ServiceChannel::post(std::string const& body, std::uint32_t& requestId) {
    requestId = channel_->nextRequestId();
    if (auto status = channel_->send(MessageType::Message, requestId, body, deadlineAfter(config_.timeoutMs));
        status != StatusCodes::Good) {
        fail(status);
        return StatusCodes::BadConnectionClosed;
    }
    return StatusCodes::Good;
}

StatusCode ServiceChannel::takeUnsolicited(ReceivedMessage& message) {
    if (message.type == MessageType::Open && renewRequestId_ != 0 && message.requestId == renewRequestId_) {
        return takeRenewal(message);
    }
    if (message.type != MessageType::Message) {
        return StatusCodes::Good;
    }
    return events_.takeUnawaited(message);
}

// --- The channel and its token -------------------------------------------------

StatusCode ServiceChannel::connect(EndpointAddress const& address, std::string const& endpointUrl,
                                   std::unique_ptr<ChannelSecurity> security) {
    channel_ = std::make_unique<SecureChannel>(config_.limits, statistics_);
    channel_->secure(std::move(security));
    events_.sessionEnded();
    forgetToken();
    setStates(SecureChannelState::Connecting, SessionState::Closed, StatusCodes::Good);

    auto const deadline = deadlineAfter(config_.timeoutMs);
    setStates(SecureChannelState::HelSent, SessionState::Closed, StatusCodes::Good);
    if (auto status = channel_->connect(address, endpointUrl, deadline); status != StatusCodes::Good) {
        fail(status);
        return status;
    }
    setStates(SecureChannelState::AckReceived, SessionState::Closed, StatusCodes::Good);
    return StatusCodes::Good;
}

void ServiceChannel::close() {
    if (isOpen()) {
        setStates(SecureChannelState::Closing, SessionState::Closed, connectStatus_);
        CloseSecureChannelRequest close;
        fillHeader(close.requestHeader);
        close.requestHeader.authenticationToken = NodeId();
        std::string body;
        BinaryEncoder encoder(body);
        encodeMessage(encoder, close);
        // No reply comes to a CLO: the server closes the connection.
        (void)channel_->send(MessageType::Close, channel_->nextRequestId(), body, deadlineAfter(config_.timeoutMs));
        channel_->close();
    }
    channel_.reset();
    forgetToken();
}

void ServiceChannel::takeOpenResponse(std::string const& body) {
    auto const response = decodeResponse<OpenSecureChannelResponse>(body);
    if (isBad(response.responseHeader.serviceResult)) {
        fail(response.responseHeader.serviceResult);
        return;
    }
    bool const renewal = channel_->tokenId() != 0;
    if (auto status = channel_->activateToken(response.securityToken, response.serverNonce);
        status != StatusCodes::Good) {
        fail(status);
        return;
    }
    // Renew after three quarters of the granted lifetime, leaving a quarter
    // for the request to get through.
    auto const lifetime = std::max<std::uint32_t>(response.securityToken.revisedLifetime, 1000);
    renewAt_ = Clock::now() + std::chrono::milliseconds(lifetime * 3ull / 4);
    if (renewal) {
        ++statistics_.tokenRenewals;
    }
}

std::string ServiceChannel::encodeOpenRequest(SecureChannel& channel, SecurityTokenRequestType type) {
    OpenSecureChannelRequest request;
    fillHeader(request.requestHeader);
    request.requestHeader.authenticationToken = NodeId();
    request.requestType = type;
    request.securityMode = channel.security() != nullptr ? config_.securityMode : MessageSecurityMode::None;
    request.clientNonce = channel.newClientNonce();
    request.requestedLifetime = config_.secureChannelLifetimeMs;
    std::string body;
    BinaryEncoder encoder(body);
    encodeMessage(encoder, request);
    return body;
}

StatusCode ServiceChannel::openChannel() {
    auto const body = encodeOpenRequest(*channel_, SecurityTokenRequestType::Issue);
    setStates(SecureChannelState::OpnSent, SessionState::Closed, StatusCodes::Good);
    Reply reply;
    if (auto status = exchange(MessageType::Open, body, reply); status != StatusCodes::Good) {
        return status;
    }
    takeOpenResponse(reply.body);
    if (!channel_->isOpen()) {
        return connectStatus_;
    }
    setStates(SecureChannelState::Open, SessionState::Closed, StatusCodes::Good);
    return StatusCodes::Good;
}

StatusCode ServiceChannel::sendTokenRenewal() {
    auto const body = encodeOpenRequest(*channel_, SecurityTokenRequestType::Renew);
    std::uint32_t const requestId = channel_->nextRequestId();
    if (auto status = channel_->send(MessageType::Open, requestId, body, deadlineAfter(config_.timeoutMs));
        status != StatusCodes::Good) {
        fail(status);
        return StatusCodes::BadConnectionClosed;
    }
    // The response is taken whenever it arrives, inside a later call.
    renewRequestId_ = requestId;
    renewAt_ = TimePoint::max();
    return StatusCodes::Good;
}

StatusCode ServiceChannel::takeRenewal(ReceivedMessage const& message) {
    renewRequestId_ = 0;
    if (message.status != StatusCodes::Good) {
        fail(message.status);
        return StatusCodes::BadConnectionClosed;
    }
    takeOpenResponse(message.body);
    return channel_->isOpen() ? StatusCodes::Good : StatusCodes::BadConnectionClosed;
}

StatusCode ServiceChannel::renewIfDue() {
    if (renewRequestId_ == 0 && Clock::now() >= renewAt_) {
        return sendTokenRenewal();
    }
    return StatusCodes::Good;
}

}  // namespace OstrelIot::OpcUa
