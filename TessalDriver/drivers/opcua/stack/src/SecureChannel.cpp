/*
 * Moves encoded message bodies over one TCP connection as numbered chunks. connect agrees on
 * buffer sizes and has to succeed before send or receive. send cuts a body to the agreed chunk
 * size; receive hands whole chunks from the front of inbox to takeChunk, which joins them per
 * request id in partialMessages until a final or abort chunk completes a message. For each token
 * the order is newClientNonce, OPN request, OPN response, activateToken, because the keys come
 * from both nonces. partialBytes must equal the summed sizes of the partial bodies, so the two
 * change together.
 */
#include "SecureChannel.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace OstrelIot::OpcUa {

namespace {

// Sequence numbers wrap to a small number shortly before UInt32 ends, so
// that a receiver can tell a wrap from a jump.
constexpr std::uint32_t SEQUENCE_WRAP_ABOVE = 4294966271u;
// Exclusive: after a wrap, 0 to 1023 are accepted as the new start.
constexpr std::uint32_t SEQUENCE_WRAP_BELOW = 1024;
constexpr std::size_t MAX_OPEN_MESSAGES = 16;

}  // namespace

StatusCode SecureChannel::connect(EndpointAddress const& address, std::string const& endpointUrl,
                                  Clock::time_point deadline) {
    if (auto status = connection.open(address, deadline); status != StatusCodes::Good) {
        // A timeout of the TCP connect itself gets another code, so BadTimeout from this method
        // means that the connection stood but the Hello exchange stalled.
        return status == StatusCodes::BadTimeout ? StatusCodes::BadConnectionRejected : status;
    }
    if (auto status = connection.sendAll(buildHello(limits, endpointUrl), deadline); status != StatusCodes::Good) {
        return status;
    }
    // A server that trickles its Acknowledge byte by byte ends at the
    // deadline like one that sends nothing.
    auto readMore = [&] {
        if (Clock::now() >= deadline) {
            return StatusCodes::BadTimeout;
        }
        return connection.readSome(inbox, deadline);
    };
    // The size of the message is known only once its whole header is in, so the header is awaited
    // first and the rest after it.
    while (inbox.size() < MESSAGE_HEADER_SIZE) {
        if (auto status = readMore(); status != StatusCodes::Good) {
            return status;
        }
    }
    try {
        auto const header = parseMessageHeader(inbox, limits.receiveBufferSize);
        while (inbox.size() < header.size) {
            if (auto status = readMore(); status != StatusCodes::Good) {
                return status;
            }
        }
        std::string_view const body =
            std::string_view(inbox).substr(MESSAGE_HEADER_SIZE, header.size - MESSAGE_HEADER_SIZE);
        if (header.type == MessageType::Error) {
            auto const error = parseError(body);
            // An Error message ends the attempt even if the code in it is not a bad one; returning
            // that code as it is could look like success.
            return isBad(error.error) ? error.error : StatusCodes::BadConnectionRejected;
        }
        if (header.type != MessageType::Acknowledge) {
            return StatusCodes::BadTcpMessageTypeInvalid;
        }
        auto const ack = parseAcknowledge(body);
        // body is a view into inbox, so the erase has to follow the parsing. Bytes that arrived
        // behind the Acknowledge stay for receive.
        inbox.erase(0, header.size);
        // Some servers echo our sizes back instead of taking the smaller
        // ones; what counts is that no chunk they send exceeds our receive
        // buffer, which every chunk header is checked against.
        if (ack.receiveBufferSize < MIN_BUFFER_SIZE || ack.sendBufferSize < MIN_BUFFER_SIZE) {
            return StatusCodes::BadConnectionRejected;
        }
        // Our sending side is bound by the server's receiving side: with 65536 here and 8192
        // there, chunks are at most 8192 bytes. The two limits below are checked in send, where 0
        // means none.
        sendChunkSize = std::min(limits.sendBufferSize, ack.receiveBufferSize);
        remoteMaxMessageSize = ack.maxMessageSize;
        remoteMaxChunkCount = ack.maxChunkCount;
    } catch (CodecError const& error) {
        return error.code();
    }
    return StatusCodes::Good;
}

std::uint32_t SecureChannel::nextRequestId() {
    // After 0xFFFFFFFF comes 1, never 0: ServiceChannel uses 0 for "no renewal under way".
    lastRequestId = lastRequestId == 0xFFFFFFFFu ? 1 : lastRequestId + 1;
    return lastRequestId;
}

ByteString SecureChannel::newClientNonce() {
    clientNonce.clear();
    if (channelSecurity) {
        clientNonce.assign(channelSecurity->nonceLength(), '\0');
        // If no random bytes can be had, the zero-filled buffer is cleared, so the caller gets an
        // empty nonce and not one of zeros.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(clientNonce.data()), static_cast<int>(clientNonce.size())) !=
            1) {
            clientNonce.clear();
        }
    }
    return clientNonce;
}

StatusCode SecureChannel::activateToken(ChannelSecurityToken const& token, ByteString const& serverNonce) {
    if (channelSecurity) {
        // The keys come first: if they fail, the ids below still name the old token. clientNonce
        // must be the one sent in the request being answered, so no new nonce may be made in
        // between.
        if (auto status = channelSecurity->deriveKeys(token.tokenId, clientNonce, serverNonce);
            status != StatusCodes::Good) {
            return status;
        }
    }
    secureChannelId = token.channelId;
    // With token 5 in use, 6 makes 5 the previous one. If 6 is activated again nothing moves;
    // otherwise 6 would push out 5, and late messages under 5 would be refused. After the first
    // token the previous id is 0, which takeChunk reads as none.
    if (token.tokenId != currentTokenId) {
        previousTokenId = currentTokenId;
        currentTokenId = token.tokenId;
    }
    return StatusCodes::Good;
}

// Channel id, tokens and sequence numbers keep their values, so this object does not start afresh;
// ServiceChannel::connect makes a new one for each connection.
void SecureChannel::close() {
    connection.close();
    inbox.clear();
    partialMessages.clear();
    partialBytes = 0;
}

std::size_t SecureChannel::maxBufferedBytes() const {
    // What we told the server in our Hello is the largest response we take;
    // 0 ("no limit" on the wire) and anything larger are held to 16 MiB.
    constexpr std::size_t ceiling = std::size_t{16} << 20;
    return limits.maxMessageSize == 0 ? ceiling : std::min<std::size_t>(limits.maxMessageSize, ceiling);
}

void SecureChannel::dropPartial(std::uint32_t requestId) {
    auto const found = partialMessages.find(requestId);
    if (found == partialMessages.end()) {
        return;
    }
    // Taken off before the erase, while the size can still be read. A message already marked
    // tooLarge has an empty body and takes off nothing.
    partialBytes -= found->second.body.size();
    partialMessages.erase(found);
}

StatusCode SecureChannel::send(MessageType type, std::uint32_t requestId, std::string_view body,
                               Clock::time_point deadline) {
    std::string out;
    std::size_t chunks = 1;
    // Numbers start at 1. 4294966271 is still sent, and the one after it is 1 again, which fits
    // the wrap that checkSequence accepts from the other side.
    auto nextSequence = [this] { return sendSequence = sendSequence >= SEQUENCE_WRAP_ABOVE ? 1 : sendSequence + 1; };
    if (channelSecurity && type == MessageType::Open) {
        // An OPN request is small: always one asymmetric chunk.
        if (auto status =
                channelSecurity->appendOpenChunk(out, secureChannelId, nextSequence(), requestId, body, sendChunkSize);
            status != StatusCodes::Good) {
            return status;
        }
    } else {
        std::size_t const overhead = secureChunkOverhead(type);
        std::size_t const maxPayload =
            channelSecurity ? channelSecurity->maxSymmetricPayload(sendChunkSize) : sendChunkSize - overhead;
        // Rounds up: 20000 bytes at 8000 per chunk give 27999 / 8000 = 3 chunks of 8000, 8000 and
        // 4000. An empty body would give 0, but still needs one chunk to carry the message.
        chunks = std::max<std::size_t>(1, (body.size() + maxPayload - 1) / maxPayload);
        // Checked before any sequence number is drawn, so a refused message leaves no gap in the
        // numbering. ServiceChannel::exchange relies on this when it keeps the channel open after
        // BadRequestTooLarge.
        if ((remoteMaxMessageSize != 0 && body.size() > remoteMaxMessageSize) ||
            (remoteMaxChunkCount != 0 && chunks > remoteMaxChunkCount)) {
            return StatusCodes::BadRequestTooLarge;
        }
        out.reserve(std::min<std::size_t>(body.size(), sendChunkSize * chunks) + chunks * (overhead + 64));
        for (std::size_t i = 0; i < chunks; ++i) {
            // Three chunks are marked C, C, F. They share the request id, but each draws its own
            // sequence number, so they must be built in the order they are sent.
            char const chunkType = i + 1 == chunks ? 'F' : 'C';
            auto const part = body.substr(std::min(body.size(), i * maxPayload), maxPayload);
            if (channelSecurity) {
                if (auto status = channelSecurity->appendSymmetricChunk(
                        out, type, chunkType, secureChannelId, currentTokenId, nextSequence(), requestId, part);
                    status != StatusCodes::Good) {
                    return status;
                }
            } else {
                appendSecureChunk(out, type, chunkType, secureChannelId, currentTokenId, nextSequence(), requestId,
                                  part);
            }
        }
    }
    // All chunks go out in one call, after the last was built: a chunk that cannot be secured ends
    // the method before a byte is sent.
    if (auto status = connection.sendAll(out, deadline); status != StatusCodes::Good) {
        return status;
    }
    clientStatistics.chunksSent += chunks;
    ++clientStatistics.messagesSent;
    return StatusCodes::Good;
}

StatusCode SecureChannel::receive(ReceivedMessage& message, Clock::time_point deadline) {
    // The deadline is looked at after every chunk and every read, not only
    // when the socket runs dry: a peer that never stops sending must not
    // hold the caller past it. The first pass always runs, so that a call
    // with a deadline of now still takes what has arrived.
    for (bool first = true;; first = false) {
        if (!first && Clock::now() >= deadline) {
            return StatusCodes::BadTimeout;
        }
        if (inbox.size() >= MESSAGE_HEADER_SIZE) {
            MessageHeader header;
            try {
                header = parseMessageHeader(inbox, limits.receiveBufferSize);
            } catch (CodecError const& error) {
                return error.code();
            }
            // A chunk that is only partly here stays in inbox untouched; after the next read its
            // header is parsed again.
            if (inbox.size() >= header.size) {
                bool complete = false;
                std::string_view const chunk(inbox.data(), header.size);
                StatusCode const status = takeChunk(header, chunk.substr(0, MESSAGE_HEADER_SIZE),
                                                    chunk.substr(MESSAGE_HEADER_SIZE), message, complete);
                // chunk points into inbox, so its bytes can go only after takeChunk has copied
                // what it keeps. They go on failure too.
                inbox.erase(0, header.size);
                if (status != StatusCodes::Good) {
                    return status;
                }
                if (complete) {
                    ++clientStatistics.messagesReceived;
                    return StatusCodes::Good;
                }
                continue;
            }
        }
        if (auto status = connection.readSome(inbox, deadline); status != StatusCodes::Good) {
            return status;
        }
    }
}

StatusCode SecureChannel::checkSequence(std::uint32_t sequenceNumber) {
    // The first number may be anything. After 500 only 501 fits; after 4294966300 either
    // 4294966301 or anything below 1024 does.
    bool const inOrder = !anyReceived || sequenceNumber == lastReceivedSequence + 1 ||
                         (lastReceivedSequence >= SEQUENCE_WRAP_ABOVE && sequenceNumber < SEQUENCE_WRAP_BELOW);
    anyReceived = true;
    lastReceivedSequence = sequenceNumber;
    return inOrder ? StatusCodes::Good : StatusCodes::BadSequenceNumberInvalid;
}

StatusCode SecureChannel::takeChunk(MessageHeader const& header, std::string_view rawHeader, std::string_view body,
                                    ReceivedMessage& message, bool& complete) {
    ++clientStatistics.chunksReceived;
    try {
        if (header.type == MessageType::Error) {
            auto const error = parseError(body);
            return isBad(error.error) ? error.error : StatusCodes::BadCommunicationError;
        }
        if (header.type != MessageType::Open && header.type != MessageType::Message &&
            header.type != MessageType::Close) {
            return StatusCodes::BadTcpMessageTypeInvalid;
        }
        if (channelSecurity) {
            StatusCode const opened = header.type == MessageType::Open
                                          ? channelSecurity->openOpenChunk(rawHeader, body, plainChunk)
                                          : channelSecurity->openSymmetricChunk(rawHeader, body, plainChunk);
            if (opened != StatusCodes::Good) {
                return opened;
            }
            // body now points into plainChunk, which must stay unchanged until the payload has
            // been copied further down. Without security it still points into inbox.
            body = plainChunk;
        }
        auto const chunk = parseSecureChunk(header.type, body);
        // The id is 0 until the first token is activated, which lets the first OPN response
        // through with the id the server has just assigned.
        if (secureChannelId != 0 && chunk.channelId != secureChannelId) {
            return StatusCodes::BadSecureChannelIdInvalid;
        }
        // Only MSG chunks are held to known tokens. The test for 0 matters after the first
        // activation: without it a chunk with token id 0 would match the empty previous slot.
        if (header.type == MessageType::Message && chunk.tokenId != currentTokenId &&
            (previousTokenId == 0 || chunk.tokenId != previousTokenId)) {
            return StatusCodes::BadSecureChannelTokenUnknown;
        }
        if (auto status = checkSequence(chunk.sequenceNumber); status != StatusCodes::Good) {
            return status;
        }
        if (header.type == MessageType::Close) {
            return StatusCodes::BadSecureChannelClosed;
        }

        // Only a chunk that leaves a new unfinished entry behind is counted. An F or A chunk with
        // a new id is finished within this call, and further chunks of known ids are still taken.
        if (header.chunkType == 'C' && !partialMessages.contains(chunk.requestId) &&
            partialMessages.size() >= MAX_OPEN_MESSAGES) {
            // Only a handful of requests are ever outstanding: a server that
            // starts message after message without finishing any is broken.
            return StatusCodes::BadTcpMessageTooLarge;
        }
        auto& partial = partialMessages[chunk.requestId];
        if (header.chunkType == 'A') {
            auto const abort = parseError(chunk.payload);
            dropPartial(chunk.requestId);
            // An abort ends one message and not the channel, so the reason travels in
            // message.status while the method returns Good. What had been collected for the
            // request is gone by now.
            message = ReceivedMessage{
                header.type, chunk.requestId, isBad(abort.error) ? abort.error : StatusCodes::BadUnexpectedError, {}};
            complete = true;
            return StatusCodes::Good;
        }
        ++partial.chunks;
        if (!partial.tooLarge) {
            // A response beyond our limits is dropped chunk by chunk; the
            // request fails once its last chunk is in. The bound holds for
            // all unfinished messages together: a server that starts many
            // (for requests we never sent) gets no more memory than one
            // response of the largest size we accept.
            if ((limits.maxChunkCount != 0 && partial.chunks > limits.maxChunkCount) ||
                partial.body.size() + chunk.payload.size() > maxBufferedBytes() ||
                partialBytes + chunk.payload.size() > maxBufferedBytes()) {
                // The entry itself stays, so that later chunks of this message are recognised and
                // skipped. clear alone may keep the memory, hence the shrink_to_fit.
                partial.tooLarge = true;
                partialBytes -= partial.body.size();
                partial.body.clear();
                partial.body.shrink_to_fit();
            } else {
                partial.body.append(chunk.payload);
                partialBytes += chunk.payload.size();
            }
        }
        if (header.chunkType == 'F') {
            message.type = header.type;
            message.requestId = chunk.requestId;
            message.status = partial.tooLarge ? StatusCodes::BadResponseTooLarge : StatusCodes::Good;
            // The size must be read before the move, which leaves the body in an unspecified
            // state, and partial must not be used after the erase.
            partialBytes -= partial.body.size();
            message.body = std::move(partial.body);
            partialMessages.erase(chunk.requestId);
            complete = true;
        }
        return StatusCodes::Good;
    } catch (CodecError const& error) {
        return error.code();
    }
}

}  // namespace OstrelIot::OpcUa
