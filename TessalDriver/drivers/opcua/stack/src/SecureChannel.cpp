#include "SecureChannel.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace OstrelIot::OpcUa {

namespace {

// Sequence numbers wrap to a small number shortly before UInt32 ends, so
// that a receiver can tell a wrap from a jump.
constexpr std::uint32_t kSequenceWrapAbove = 4294966271u;
constexpr std::uint32_t kSequenceWrapBelow = 1024;
constexpr std::size_t kMaxOpenMessages = 16;

}  // namespace

StatusCode SecureChannel::connect(EndpointAddress const& address, std::string const& endpointUrl,
                                  Clock::time_point deadline) {
    if (auto status = connection_.open(address, deadline); status != StatusCodes::Good) {
        return status == StatusCodes::BadTimeout ? StatusCodes::BadConnectionRejected : status;
    }
    if (auto status = connection_.sendAll(buildHello(limits_, endpointUrl), deadline); status != StatusCodes::Good) {
        return status;
    }
    // A server that trickles its Acknowledge byte by byte ends at the
    // deadline like one that sends nothing.
    auto readMore = [&] {
        if (Clock::now() >= deadline) {
            return StatusCodes::BadTimeout;
        }
        return connection_.readSome(inbox_, deadline);
    };
    while (inbox_.size() < kMessageHeaderSize) {
        if (auto status = readMore(); status != StatusCodes::Good) {
            return status;
        }
    }
    try {
        auto const header = parseMessageHeader(inbox_, limits_.receiveBufferSize);
        while (inbox_.size() < header.size) {
            if (auto status = readMore(); status != StatusCodes::Good) {
                return status;
            }
        }
        std::string_view const body =
            std::string_view(inbox_).substr(kMessageHeaderSize, header.size - kMessageHeaderSize);
        if (header.type == MessageType::Error) {
            auto const error = parseError(body);
            return isBad(error.error) ? error.error : StatusCodes::BadConnectionRejected;
        }
        if (header.type != MessageType::Acknowledge) {
            return StatusCodes::BadTcpMessageTypeInvalid;
        }
        auto const ack = parseAcknowledge(body);
        inbox_.erase(0, header.size);
        // Some servers echo our sizes back instead of taking the smaller
        // ones; what counts is that no chunk they send exceeds our receive
        // buffer, which every chunk header is checked against.
        if (ack.receiveBufferSize < kMinBufferSize || ack.sendBufferSize < kMinBufferSize) {
            return StatusCodes::BadConnectionRejected;
        }
        sendChunkSize_ = std::min(limits_.sendBufferSize, ack.receiveBufferSize);
        remoteMaxMessageSize_ = ack.maxMessageSize;
        remoteMaxChunkCount_ = ack.maxChunkCount;
    } catch (CodecError const& error) {
        return error.code();
    }
    return StatusCodes::Good;
}

std::uint32_t SecureChannel::nextRequestId() {
    requestId_ = requestId_ == 0xFFFFFFFFu ? 1 : requestId_ + 1;
    return requestId_;
}

ByteString SecureChannel::newClientNonce() {
    clientNonce_.clear();
    if (security_) {
        clientNonce_.assign(security_->nonceLength(), '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(clientNonce_.data()), static_cast<int>(clientNonce_.size())) !=
            1) {
            clientNonce_.clear();
        }
    }
    return clientNonce_;
}

StatusCode SecureChannel::activateToken(ChannelSecurityToken const& token, ByteString const& serverNonce) {
    if (security_) {
        if (auto status = security_->deriveKeys(token.tokenId, clientNonce_, serverNonce);
            status != StatusCodes::Good) {
            return status;
        }
    }
    channelId_ = token.channelId;
    if (token.tokenId != tokenId_) {
        previousTokenId_ = tokenId_;
        tokenId_ = token.tokenId;
    }
    return StatusCodes::Good;
}

void SecureChannel::close() {
    connection_.close();
    inbox_.clear();
    partial_.clear();
    partialBytes_ = 0;
}

std::size_t SecureChannel::maxBufferedBytes() const {
    // What we told the server in our Hello is the largest response we take;
    // 0 ("no limit" on the wire) and anything larger are held to 16 MiB.
    constexpr std::size_t kCeiling = std::size_t{16} << 20;
    return limits_.maxMessageSize == 0 ? kCeiling : std::min<std::size_t>(limits_.maxMessageSize, kCeiling);
}

void SecureChannel::dropPartial(std::uint32_t requestId) {
    auto const found = partial_.find(requestId);
    if (found == partial_.end()) {
        return;
    }
    partialBytes_ -= found->second.body.size();
    partial_.erase(found);
}

StatusCode SecureChannel::send(MessageType type, std::uint32_t requestId, std::string_view body,
                               Clock::time_point deadline) {
    std::string out;
    std::size_t chunks = 1;
    auto nextSequence = [this] { return sendSequence_ = sendSequence_ >= kSequenceWrapAbove ? 1 : sendSequence_ + 1; };
    if (security_ && type == MessageType::Open) {
        // An OPN request is small: always one asymmetric chunk.
        if (auto status = security_->appendOpenChunk(out, channelId_, nextSequence(), requestId, body, sendChunkSize_);
            status != StatusCodes::Good) {
            return status;
        }
    } else {
        std::size_t const overhead = secureChunkOverhead(type);
        std::size_t const maxPayload =
            security_ ? security_->maxSymmetricPayload(sendChunkSize_) : sendChunkSize_ - overhead;
        chunks = std::max<std::size_t>(1, (body.size() + maxPayload - 1) / maxPayload);
        if ((remoteMaxMessageSize_ != 0 && body.size() > remoteMaxMessageSize_) ||
            (remoteMaxChunkCount_ != 0 && chunks > remoteMaxChunkCount_)) {
            return StatusCodes::BadRequestTooLarge;
        }
        out.reserve(std::min<std::size_t>(body.size(), sendChunkSize_ * chunks) + chunks * (overhead + 64));
        for (std::size_t i = 0; i < chunks; ++i) {
            char const chunkType = i + 1 == chunks ? 'F' : 'C';
            auto const part = body.substr(std::min(body.size(), i * maxPayload), maxPayload);
            if (security_) {
                if (auto status = security_->appendSymmetricChunk(out, type, chunkType, channelId_, tokenId_,
                                                                  nextSequence(), requestId, part);
                    status != StatusCodes::Good) {
                    return status;
                }
            } else {
                appendSecureChunk(out, type, chunkType, channelId_, tokenId_, nextSequence(), requestId, part);
            }
        }
    }
    if (auto status = connection_.sendAll(out, deadline); status != StatusCodes::Good) {
        return status;
    }
    statistics_.chunksSent += chunks;
    ++statistics_.messagesSent;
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
        if (inbox_.size() >= kMessageHeaderSize) {
            MessageHeader header;
            try {
                header = parseMessageHeader(inbox_, limits_.receiveBufferSize);
            } catch (CodecError const& error) {
                return error.code();
            }
            if (inbox_.size() >= header.size) {
                bool complete = false;
                std::string_view const chunk(inbox_.data(), header.size);
                StatusCode const status = takeChunk(header, chunk.substr(0, kMessageHeaderSize),
                                                    chunk.substr(kMessageHeaderSize), message, complete);
                inbox_.erase(0, header.size);
                if (status != StatusCodes::Good) {
                    return status;
                }
                if (complete) {
                    ++statistics_.messagesReceived;
                    return StatusCodes::Good;
                }
                continue;
            }
        }
        if (auto status = connection_.readSome(inbox_, deadline); status != StatusCodes::Good) {
            return status;
        }
    }
}

StatusCode SecureChannel::checkSequence(std::uint32_t sequenceNumber) {
    bool const inOrder = !anyReceived_ || sequenceNumber == lastReceivedSequence_ + 1 ||
                         (lastReceivedSequence_ >= kSequenceWrapAbove && sequenceNumber < kSequenceWrapBelow);
    anyReceived_ = true;
    lastReceivedSequence_ = sequenceNumber;
    return inOrder ? StatusCodes::Good : StatusCodes::BadSequenceNumberInvalid;
}

StatusCode SecureChannel::takeChunk(MessageHeader const& header, std::string_view rawHeader, std::string_view body,
                                    ReceivedMessage& message, bool& complete) {
    ++statistics_.chunksReceived;
    try {
        if (header.type == MessageType::Error) {
            auto const error = parseError(body);
            return isBad(error.error) ? error.error : StatusCodes::BadCommunicationError;
        }
        if (header.type != MessageType::Open && header.type != MessageType::Message &&
            header.type != MessageType::Close) {
            return StatusCodes::BadTcpMessageTypeInvalid;
        }
        if (security_) {
            StatusCode const opened = header.type == MessageType::Open
                                          ? security_->openOpenChunk(rawHeader, body, plainChunk_)
                                          : security_->openSymmetricChunk(rawHeader, body, plainChunk_);
            if (opened != StatusCodes::Good) {
                return opened;
            }
            body = plainChunk_;
        }
        auto const chunk = parseSecureChunk(header.type, body);
        if (channelId_ != 0 && chunk.channelId != channelId_) {
            return StatusCodes::BadSecureChannelIdInvalid;
        }
        if (header.type == MessageType::Message && chunk.tokenId != tokenId_ &&
            (previousTokenId_ == 0 || chunk.tokenId != previousTokenId_)) {
            return StatusCodes::BadSecureChannelTokenUnknown;
        }
        if (auto status = checkSequence(chunk.sequenceNumber); status != StatusCodes::Good) {
            return status;
        }
        if (header.type == MessageType::Close) {
            return StatusCodes::BadSecureChannelClosed;
        }

        if (header.chunkType == 'C' && !partial_.contains(chunk.requestId) && partial_.size() >= kMaxOpenMessages) {
            // Only a handful of requests are ever outstanding: a server that
            // starts message after message without finishing any is broken.
            return StatusCodes::BadTcpMessageTooLarge;
        }
        auto& partial = partial_[chunk.requestId];
        if (header.chunkType == 'A') {
            auto const abort = parseError(chunk.payload);
            dropPartial(chunk.requestId);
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
            if ((limits_.maxChunkCount != 0 && partial.chunks > limits_.maxChunkCount) ||
                partial.body.size() + chunk.payload.size() > maxBufferedBytes() ||
                partialBytes_ + chunk.payload.size() > maxBufferedBytes()) {
                partial.tooLarge = true;
                partialBytes_ -= partial.body.size();
                partial.body.clear();
                partial.body.shrink_to_fit();
            } else {
                partial.body.append(chunk.payload);
                partialBytes_ += chunk.payload.size();
            }
        }
        if (header.chunkType == 'F') {
            message.type = header.type;
            message.requestId = chunk.requestId;
            message.status = partial.tooLarge ? StatusCodes::BadResponseTooLarge : StatusCodes::Good;
            partialBytes_ -= partial.body.size();
            message.body = std::move(partial.body);
            partial_.erase(chunk.requestId);
            complete = true;
        }
        return StatusCodes::Good;
    } catch (CodecError const& error) {
        return error.code();
    }
}

}  // namespace OstrelIot::OpcUa
