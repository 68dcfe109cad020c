#include "ServiceChannel.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace OstrelIot::OpcUa {

bool ServiceChannel::sessionLost(StatusCode code) {
    return code == StatusCodes::BadSessionIdInvalid || code == StatusCodes::BadSessionClosed ||
           code == StatusCodes::BadSessionNotActivated;
}

void ServiceChannel::log(LogLevel level, std::string_view text) const {
    if (clientConfig.log) {
        clientConfig.log(level, text);
    }
}

void ServiceChannel::setStates(SecureChannelState channel, SessionState session, StatusCode status) {
    if (channel == currentChannelState && session == currentSessionState && status == lastConnectStatus) {
        return;
    }
    currentChannelState = channel;
    currentSessionState = session;
    lastConnectStatus = status;
    // A copy: the callback may replace itself through config().
    if (auto callback = clientConfig.stateCallback) {
        callback(channel, session, status);
    }
}

void ServiceChannel::guardSession(bool guarded) {
    sessionGuarded = guarded;
    if (secureChannel) {
        secureChannel->setInterruptGrace(guarded ? SESSION_CLOSE_GRACE : std::chrono::milliseconds(0));
    }
}

void ServiceChannel::forgetToken() {
    if (sessionGuarded) guardSession(false);
    authenticationToken = NodeId();
    renewDeadline = TimePoint::max();
    renewRequestId = 0;
}

// Only an interrupt's grace running out is told here: a call that ran out
// of time says so itself (closeSessionAfterTimeout), and a connection lost
// is reported as such.
void ServiceChannel::fail(StatusCode status) {
    if (hasAuthenticationToken() && interrupted()) {
        logSessionLeftOnServer("it had not answered before the time left for the session's close ran out");
    }
    if (secureChannel) {
        secureChannel->close();
    }
    events.sessionEnded();
    forgetToken();
    setStates(SecureChannelState::Closed, SessionState::Closed, status);
}

// The server ends such a session only with its timeout: the line tells a
// session left so from one the client forgot. Information, one line per
// session: only a stop or new connections cut a session short.
void ServiceChannel::logSessionLeftOnServer(std::string_view why) const {
    log(LogLevel::Info, fmt::format("The server may keep a session of this client until its timeout there ends "
                                    "it (requested: {} ms): {}",
                                    clientConfig.requestedSessionTimeoutMs, why));
}

void ServiceChannel::refuseAnswer(std::size_t expected, std::size_t received, ResponseHeader& header) const {
    log(LogLevel::Error, fmt::format("The server answered a request of {} items with {} results: the answer is refused",
                                     expected, received));
    header.serviceResult = StatusCodes::BadUnknownResponse;
}

void ServiceChannel::endSession(StatusCode status) {
    guardSession(false);
    authenticationToken = NodeId();
    events.sessionEnded();
    setStates(currentChannelState, SessionState::Closed, status);
}

void ServiceChannel::fillHeader(RequestHeader& header) {
    header.authenticationToken = authenticationToken;
    header.timestamp = dateTimeNow();
    header.requestHandle = ++requestHandle;
    header.timeoutHint = clientConfig.timeoutMs;
}

// --- Requests and their replies ----------------------------------------------

StatusCode ServiceChannel::exchange(MessageType type, std::string const& body, Reply& reply) {
    if (!isOpen()) {
        return StatusCodes::BadConnectionClosed;
    }
    auto const deadline = deadlineAfter(clientConfig.timeoutMs);
    std::uint32_t const requestId = secureChannel->nextRequestId();
    StatusCode const sent = secureChannel->send(type, requestId, body, deadline);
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
        StatusCode const status = secureChannel->receive(message, deadline);
        if (status != StatusCodes::Good) {
            // A call that runs out of time leaves the channel in an unknown
            // state (the reply may still come): it is closed, and the caller
            // learns that the connection is gone.
            if (status == StatusCodes::BadTimeout) closeSessionAfterTimeout();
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
                closeSessionAfterTimeout();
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

// The server keeps a session for its whole timeout unless it is closed, and
// a call that ran out of time closes the channel. A server that answered one
// request late (a slow read behind it, say) may still take a CloseSession
// first: it gets one, with a short wait of its own, and the replies still
// on their way are dropped. A silent server cannot be told: its session
// ends only with its timeout there, which the log says.
void ServiceChannel::closeSessionAfterTimeout() {
    // Once interrupted, the waits of a guarded session already leave time
    // for its close (guardSession), which the owner sends.
    if (!hasAuthenticationToken() || !isOpen() || interrupted()) return;
    CloseSessionRequest close;
    close.deleteSubscriptions = true;
    fillHeader(close.requestHeader);
    std::string body;
    BinaryEncoder encoder(body);
    encodeMessage(encoder, close);
    auto const deadline = Clock::now() + SESSION_CLOSE_GRACE;
    auto const requestId = secureChannel->nextRequestId();
    bool closed = false;
    if (secureChannel->send(MessageType::Message, requestId, body, deadline) == StatusCodes::Good) {
        for (;;) {
            ReceivedMessage message;
            if (secureChannel->receive(message, deadline) != StatusCodes::Good) break;
            if (message.type == MessageType::Message && message.requestId == requestId) {
                closed = message.status == StatusCodes::Good;
                break;
            }
        }
    }
    if (closed) return;
    log(LogLevel::Warning,
        fmt::format("The server did not answer within {} ms, nor to the close of its session: the session stays on "
                    "the server until its timeout there ends it (requested: {} ms)",
                    clientConfig.timeoutMs, clientConfig.requestedSessionTimeoutMs));
}

StatusCode ServiceChannel::post(std::string const& body, std::uint32_t& requestId) {
    requestId = secureChannel->nextRequestId();
    if (auto status = secureChannel->send(MessageType::Message, requestId, body, deadlineAfter(clientConfig.timeoutMs));
        status != StatusCodes::Good) {
        fail(status);
        return StatusCodes::BadConnectionClosed;
    }
    return StatusCodes::Good;
}

StatusCode ServiceChannel::takeUnsolicited(ReceivedMessage& message) {
    if (message.type == MessageType::Open && renewRequestId != 0 && message.requestId == renewRequestId) {
        return takeRenewal(message);
    }
    if (message.type != MessageType::Message) {
        return StatusCodes::Good;
    }
    return events.takeUnawaited(message);
}

// --- The channel and its token -------------------------------------------------

StatusCode ServiceChannel::connect(EndpointAddress const& address, std::string const& endpointUrl,
                                   std::unique_ptr<ChannelSecurity> security) {
    secureChannel = std::make_unique<SecureChannel>(clientConfig.limits, clientStatistics, waitInterrupt);
    secureChannel->secure(std::move(security));
    events.sessionEnded();
    forgetToken();
    setStates(SecureChannelState::Connecting, SessionState::Closed, StatusCodes::Good);

    auto const deadline = deadlineAfter(clientConfig.timeoutMs);
    setStates(SecureChannelState::HelSent, SessionState::Closed, StatusCodes::Good);
    if (auto status = secureChannel->connect(address, endpointUrl, deadline); status != StatusCodes::Good) {
        fail(status);
        return status;
    }
    setStates(SecureChannelState::AckReceived, SessionState::Closed, StatusCodes::Good);
    return StatusCodes::Good;
}

void ServiceChannel::close() {
    if (isOpen()) {
        setStates(SecureChannelState::Closing, SessionState::Closed, lastConnectStatus);
        CloseSecureChannelRequest close;
        fillHeader(close.requestHeader);
        close.requestHeader.authenticationToken = NodeId();
        std::string body;
        BinaryEncoder encoder(body);
        encodeMessage(encoder, close);
        // No reply comes to a CLO: the server closes the connection.
        (void)secureChannel->send(MessageType::Close, secureChannel->nextRequestId(), body,
                                  deadlineAfter(clientConfig.timeoutMs));
        secureChannel->close();
    }
    secureChannel.reset();
    forgetToken();
}

void ServiceChannel::takeOpenResponse(std::string const& body) {
    auto const response = decodeResponse<OpenSecureChannelResponse>(body);
    if (isBad(response.responseHeader.serviceResult)) {
        fail(response.responseHeader.serviceResult);
        return;
    }
    bool const renewal = secureChannel->tokenId() != 0;
    if (auto status = secureChannel->activateToken(response.securityToken, response.serverNonce);
        status != StatusCodes::Good) {
        fail(status);
        return;
    }
    // Renew after three quarters of the granted lifetime, leaving a quarter
    // for the request to get through.
    auto const lifetime = std::max<std::uint32_t>(response.securityToken.revisedLifetime, 1000);
    renewDeadline = Clock::now() + std::chrono::milliseconds(lifetime * 3ull / 4);
    if (renewal) {
        ++clientStatistics.tokenRenewals;
    }
}

std::string ServiceChannel::encodeOpenRequest(SecureChannel& channel, SecurityTokenRequestType type) {
    OpenSecureChannelRequest request;
    fillHeader(request.requestHeader);
    request.requestHeader.authenticationToken = NodeId();
    request.requestType = type;
    request.securityMode = channel.security() != nullptr ? clientConfig.securityMode : MessageSecurityMode::None;
    request.clientNonce = channel.newClientNonce();
    request.requestedLifetime = clientConfig.secureChannelLifetimeMs;
    std::string body;
    BinaryEncoder encoder(body);
    encodeMessage(encoder, request);
    return body;
}

StatusCode ServiceChannel::openChannel() {
    auto const body = encodeOpenRequest(*secureChannel, SecurityTokenRequestType::Issue);
    setStates(SecureChannelState::OpnSent, SessionState::Closed, StatusCodes::Good);
    Reply reply;
    if (auto status = exchange(MessageType::Open, body, reply); status != StatusCodes::Good) {
        return status;
    }
    takeOpenResponse(reply.body);
    if (!secureChannel->isOpen()) {
        return lastConnectStatus;
    }
    setStates(SecureChannelState::Open, SessionState::Closed, StatusCodes::Good);
    return StatusCodes::Good;
}

StatusCode ServiceChannel::sendTokenRenewal() {
    auto const body = encodeOpenRequest(*secureChannel, SecurityTokenRequestType::Renew);
    std::uint32_t const requestId = secureChannel->nextRequestId();
    if (auto status = secureChannel->send(MessageType::Open, requestId, body, deadlineAfter(clientConfig.timeoutMs));
        status != StatusCodes::Good) {
        fail(status);
        return StatusCodes::BadConnectionClosed;
    }
    // The response is taken whenever it arrives, inside a later call.
    renewRequestId = requestId;
    renewDeadline = TimePoint::max();
    return StatusCodes::Good;
}

StatusCode ServiceChannel::takeRenewal(ReceivedMessage const& message) {
    renewRequestId = 0;
    if (message.status != StatusCodes::Good) {
        fail(message.status);
        return StatusCodes::BadConnectionClosed;
    }
    takeOpenResponse(message.body);
    return secureChannel->isOpen() ? StatusCodes::Good : StatusCodes::BadConnectionClosed;
}

StatusCode ServiceChannel::renewIfDue() {
    if (renewRequestId == 0 && Clock::now() >= renewDeadline) {
        return sendTokenRenewal();
    }
    return StatusCodes::Good;
}

}  // namespace OstrelIot::OpcUa
