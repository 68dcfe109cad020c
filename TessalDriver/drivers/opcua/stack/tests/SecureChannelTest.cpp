// The secure channel against a scripted peer on loopback, for what a real
// server rarely does: errors, aborts, oversized or out-of-order chunks.
#include "SecureChannel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace OstrelIot::OpcUa {
namespace {

// Runs a real SecureChannel over a loopback socket against a peer whose whole output is fixed
// beforehand. A test builds a byte script with chunk(), hands it to a ScriptedPeer, connects
// through Channel and checks what receive() makes of it, or what send() put on the wire. The
// peer's thread ends when the client closes its side, so a test closes the channel before it reads
// received() or lets the peer go. Script and client share CHANNEL and TOKEN, which Channel
// activates directly in place of an open request.
constexpr std::uint32_t CHANNEL = 5;
constexpr std::uint32_t TOKEN = 1;

// The caller numbers the chunks itself, which lets a script contain a gap. Chunk type 'C' means
// more follows, 'F' ends the message and 'A' aborts it.
std::string chunk(char chunkType, std::uint32_t sequence, std::uint32_t requestId, std::string_view payload,
                  MessageType type = MessageType::Message) {
    std::string out;
    appendSecureChunk(out, type, chunkType, CHANNEL, TOKEN, sequence, requestId, payload);
    return out;
}

// An abort chunk carries a status code and a reason text instead of a piece of the message.
std::string abortPayload(StatusCode code) {
    std::string out;
    BinaryEncoder e(out);
    e.writeUInt32(code);
    e.writeString("gone");
    return out;
}

// Accepts one connection, answers the Hello with the given bytes (an
// Acknowledge unless told otherwise), sends the script, then records what
// the client sends until it closes.
class ScriptedPeer {
public:
    // The port stays 0 in the zeroed address, so the system picks a free one and getsockname reads
    // it back. The socket listens before the thread starts, so a client may connect before run()
    // reaches accept.
    ScriptedPeer(std::string script, std::string answer = acknowledge(65535, 65535, 0, 0))
        : script(std::move(script)), answer(std::move(answer)) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { run(); });
    }
    // Waits for run() to end. It hangs if no client ever connected or the client's socket is still
    // open.
    ~ScriptedPeer() {
        thread.join();
        ::close(listener);
    }

    static std::string acknowledge(std::uint32_t receive, std::uint32_t send, std::uint32_t maxMessage,
                                   std::uint32_t maxChunks) {
        // The length 8 is given because the literal contains zero bytes. 0x1c is the full message
        // size, 28: the 8 header bytes and five 4-byte values, the first of them the protocol
        // version 0.
        std::string out("ACKF\x1c\0\0\0", 8);
        BinaryEncoder e(out);
        for (std::uint32_t value : {0u, receive, send, maxMessage, maxChunks}) {
            e.writeUInt32(value);
        }
        return out;
    }

    EndpointAddress address() const { return {"127.0.0.1", port, ""}; }
    // What the client sent after its Hello; valid once the channel closed.
    std::string const& received() {
        // The join waits for the client to close and makes receivedBytes readable without a lock.
        // The empty thread put in its place keeps the destructor's join, or a second call, valid.
        thread.join();
        thread = std::thread([] {});
        return receivedBytes;
    }

private:
    void run() {
        int const fd = accept(listener, nullptr, nullptr);
        char buffer[65536];
        std::string hello;
        // Reads until the whole Hello is in. Its size comes from the low two size bytes: 0x20 and
        // 0x01 give 32 + 256 = 288. They are looked at once 8 bytes are there, and the casts keep
        // values above 127 from turning negative.
        while (hello.size() < 8 ||
               hello.size() < static_cast<std::uint8_t>(hello[4]) + 256u * static_cast<std::uint8_t>(hello[5])) {
            ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            hello.append(buffer, static_cast<std::size_t>(n));
        }
        // Acknowledge and script go out in one send, so the client can find several chunks waiting
        // at once. MSG_NOSIGNAL turns a client that has already closed into an error return
        // instead of a signal that ends the test process.
        std::string const out = answer + script;
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        // Reading on until the client closes also keeps the connection open, so the client does
        // not meet an end of stream behind the script.
        for (;;) {
            ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            receivedBytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    std::string script;
    std::string answer;
    int listener = -1;
    std::uint16_t port = 0;
    // Written by the peer's thread; read it through received(), after the join.
    std::string receivedBytes;
    std::thread thread;
};

// The statistics are declared before the channel because the channel is constructed with them and
// counts into them.
struct Channel {
    ClientStatistics statistics;
    SecureChannel channel;
    explicit Channel(TransportLimits limits = {}) : channel(limits, statistics) {}
    // Activates the token even after a failed connect and returns the status of the connect alone,
    // so a test sees why that failed.
    StatusCode connect(ScriptedPeer const& peer) {
        auto const status = channel.connect(peer.address(), "opc.tcp://127.0.0.1", deadline());
        (void)channel.activateToken(ChannelSecurityToken{CHANNEL, TOKEN, 0, 600000}, {});
        return status;
    }
    // A point in time, not a duration: call it anew for each operation to give each its own five
    // seconds.
    static Clock::time_point deadline() { return Clock::now() + std::chrono::seconds(5); }
};

TEST(OpcUaSecureChannel, ErrorInsteadOfAcknowledgeFailsTheConnect) {
    std::string error("ERRF\0\0\0\0", 8);
    BinaryEncoder e(error);
    e.writeUInt32(StatusCodes::BadTcpEndpointUrlInvalid);
    e.writeString("no such endpoint");
    // The size is known after the payload is written: 8 header bytes, 4 for the code, 4 for the
    // string length and 16 characters make 32. One byte is enough up to 255.
    error[4] = static_cast<char>(error.size());
    ScriptedPeer peer("", error);
    Channel c;
    EXPECT_EQ(c.connect(peer), StatusCodes::BadTcpEndpointUrlInvalid);
    c.channel.close();
}

TEST(OpcUaSecureChannel, AbortFailsOneMessageAndInterleavedChunksAreJoined) {
    // Sequence numbers run through the channel, not per request. Requests 8 and 9 overlap, and 8
    // is delivered first because its final chunk comes first.
    std::string script = chunk('C', 1, 7, "dropped") + chunk('A', 2, 7, abortPayload(StatusCodes::BadTimeout)) +
                         chunk('C', 3, 8, "he") + chunk('C', 4, 9, "wor") + chunk('F', 5, 8, "llo") +
                         chunk('F', 6, 9, "ld");
    ScriptedPeer peer(script);
    Channel c;
    ASSERT_EQ(c.connect(peer), StatusCodes::Good);
    ReceivedMessage message;
    // The return value speaks for the channel, message.status for the one message: an aborted
    // message is still a Good receive.
    ASSERT_EQ(c.channel.receive(message, Channel::deadline()), StatusCodes::Good);
    EXPECT_EQ(message.requestId, 7u);
    EXPECT_EQ(message.status, StatusCodes::BadTimeout);
    ASSERT_EQ(c.channel.receive(message, Channel::deadline()), StatusCodes::Good);
    EXPECT_EQ(message.requestId, 8u);
    EXPECT_EQ(message.body, "hello");
    ASSERT_EQ(c.channel.receive(message, Channel::deadline()), StatusCodes::Good);
    EXPECT_EQ(message.requestId, 9u);
    EXPECT_EQ(message.body, "world");
    c.channel.close();
}

TEST(OpcUaSecureChannel, ResponsesBeyondOurLimitsFailOnlyThemselves) {
    // Request 1 breaks the size limit with 6 + 6 = 12 bytes, request 2 the chunk limit with 4
    // chunks of just 4 bytes. Each is reported once, and the third receive already gets "fits".
    TransportLimits limits;
    limits.maxMessageSize = 10;
    limits.maxChunkCount = 3;
    std::string script = chunk('C', 1, 1, "123456") + chunk('F', 2, 1, "789012") +  // 12 bytes
                         chunk('C', 3, 2, "a") + chunk('C', 4, 2, "b") + chunk('C', 5, 2, "c") +
                         chunk('F', 6, 2, "d") +  // 4 chunks
                         chunk('F', 7, 3, "fits");
    ScriptedPeer peer(script);
    Channel c(limits);
    ASSERT_EQ(c.connect(peer), StatusCodes::Good);
    ReceivedMessage message;
    ASSERT_EQ(c.channel.receive(message, Channel::deadline()), StatusCodes::Good);
    EXPECT_EQ(message.status, StatusCodes::BadResponseTooLarge);
    ASSERT_EQ(c.channel.receive(message, Channel::deadline()), StatusCodes::Good);
    EXPECT_EQ(message.status, StatusCodes::BadResponseTooLarge);
    ASSERT_EQ(c.channel.receive(message, Channel::deadline()), StatusCodes::Good);
    EXPECT_EQ(message.status, StatusCodes::Good);
    EXPECT_EQ(message.body, "fits");
    c.channel.close();
}

// A server that starts responses for requests never sent gets no more
// memory for all of them together than one response of the largest size
// this side accepts; what is dropped fails only its own message.
TEST(OpcUaSecureChannel, UnfinishedResponsesTogetherHoldAtMostOneMessage) {
    TransportLimits limits;
    limits.maxMessageSize = 1000;
    // Request 1 holds 600 bytes; another 600 for request 2 or 3 would make 1200, over 1000, so
    // those two are dropped. Request 1 still ends with 601. The 900 bytes of request 4 fit only if
    // those 601 no longer count.
    std::string const part(600, 'p');
    std::string script = chunk('C', 1, 1, part) + chunk('C', 2, 2, part) + chunk('C', 3, 3, part) +
                         chunk('F', 4, 1, "x") + chunk('F', 5, 2, "y") + chunk('F', 6, 3, "z") +
                         chunk('F', 7, 4, std::string(900, 'q'));
    ScriptedPeer peer(script);
    Channel c(limits);
    ASSERT_EQ(c.connect(peer), StatusCodes::Good);
    struct Expected {
        std::uint32_t requestId;
        StatusCode status;
        std::size_t size;
    };
    // Request 1 comes first although 2 and 3 exceed the total before it is complete: a dropped
    // response is reported at its final chunk, with an empty body.
    for (auto const& expected :
         {Expected{1, StatusCodes::Good, 601}, Expected{2, StatusCodes::BadResponseTooLarge, 0},
          Expected{3, StatusCodes::BadResponseTooLarge, 0}, Expected{4, StatusCodes::Good, 900}}) {
        ReceivedMessage message;
        ASSERT_EQ(c.channel.receive(message, Channel::deadline()), StatusCodes::Good);
        EXPECT_EQ(message.requestId, expected.requestId);
        EXPECT_EQ(message.status, expected.status) << expected.requestId;
        EXPECT_EQ(message.body.size(), expected.size) << expected.requestId;
    }
    c.channel.close();
}

TEST(OpcUaSecureChannel, BrokenStreamsEndTheChannel) {
    struct Case {
        char const* name;
        std::string script;
        StatusCode expected;
    };
    // One chunk of 70000 payload bytes, above the 65535 of the peer's Acknowledge.
    std::string tooBig = chunk('F', 1, 1, std::string(70000, 'x'));
    // Built without chunk(), which fixes the channel and token ids that these two scripts have to
    // get wrong.
    std::string otherChannel;
    appendSecureChunk(otherChannel, MessageType::Message, 'F', CHANNEL + 1, TOKEN, 1, 1, "x");
    std::string otherToken;
    appendSecureChunk(otherToken, MessageType::Message, 'F', CHANNEL, TOKEN + 5, 1, 1, "x");
    std::vector<Case> const cases{
        {"sequence gap", chunk('F', 1, 1, "a") + chunk('F', 3, 2, "b"), StatusCodes::BadSequenceNumberInvalid},
        {"chunk over the buffer", tooBig, StatusCodes::BadTcpMessageTooLarge},
        {"other channel", otherChannel, StatusCodes::BadSecureChannelIdInvalid},
        {"unknown token", otherToken, StatusCodes::BadSecureChannelTokenUnknown},
        {"garbage", std::string("XYZF\x10\0\0\0garbage!", 16), StatusCodes::BadTcpMessageTypeInvalid},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        Channel channel;
        ASSERT_EQ(channel.connect(peer), StatusCodes::Good);
        ReceivedMessage message;
        StatusCode status = StatusCodes::Good;
        // More than one receive may be needed: in the sequence gap case the first message is still
        // good and the second one fails.
        for (int i = 0; i < 3 && status == StatusCodes::Good; ++i) {
            status = channel.channel.receive(message, Channel::deadline());
        }
        EXPECT_EQ(status, c.expected) << statusCodeName(status);
        channel.channel.close();
    }
}

TEST(OpcUaSecureChannel, OutgoingMessagesAreSplitByTheServersBuffer) {
    // The server takes chunks of up to 8192 bytes and three per message. 20000 bytes need three,
    // 30000 would need four.
    ScriptedPeer peer("", ScriptedPeer::acknowledge(8192, 8192, 0, 3));
    Channel c;
    ASSERT_EQ(c.connect(peer), StatusCodes::Good);
    std::string const body(20000, 'q');
    EXPECT_EQ(c.channel.send(MessageType::Message, 11, body, Channel::deadline()), StatusCodes::Good);
    // Four chunks would be needed: more than the server takes.
    EXPECT_EQ(c.channel.send(MessageType::Message, 12, std::string(30000, 'r'), Channel::deadline()),
              StatusCodes::BadRequestTooLarge);
    c.channel.close();

    // A view into the peer's buffer, cut from the front chunk by chunk. Since each chunk must
    // belong to request 11, the refused request 12 may not have put even a first chunk on the
    // wire.
    std::string_view sent = peer.received();
    std::string joined;
    std::vector<char> types;
    // Zero means no chunk seen yet: the first number is taken as it comes, and later ones must
    // follow by one.
    std::uint32_t expectedSequence = 0;
    while (!sent.empty()) {
        auto const header = parseMessageHeader(sent, 8192);
        auto const secure =
            parseSecureChunk(header.type, sent.substr(MESSAGE_HEADER_SIZE, header.size - MESSAGE_HEADER_SIZE));
        EXPECT_EQ(secure.requestId, 11u);
        EXPECT_EQ(secure.channelId, CHANNEL);
        if (expectedSequence != 0) {
            EXPECT_EQ(secure.sequenceNumber, expectedSequence);
        }
        expectedSequence = secure.sequenceNumber + 1;
        types.push_back(header.chunkType);
        joined.append(secure.payload);
        // header.size counts the message header too, so this lands on the next chunk.
        sent.remove_prefix(header.size);
    }
    EXPECT_EQ(types, (std::vector<char>{'C', 'C', 'F'}));
    EXPECT_EQ(joined, body);
    EXPECT_EQ(c.statistics.chunksSent, 3u);
}

}  // namespace
}  // namespace OstrelIot::OpcUa
