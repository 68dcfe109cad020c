#pragma once

#include "ostrel/opcua/ServiceTypes.hpp"
#include "ostrel/opcua/StatusCode.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::OpcUa {

inline constexpr char const* SECURITY_POLICY_NONE = "http://opcfoundation.org/UA/SecurityPolicy#None";

enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error };
// Where the client says what an operator should know (refused server
// certificates, passwords sent unencrypted). May be empty.
using LogCallback = std::function<void(LogLevel, std::string_view)>;

enum class SecureChannelState : std::uint8_t {
    Fresh = 0,
    Connecting = 1,
    HelSent = 2,
    AckReceived = 3,
    OpnSent = 4,
    Open = 6,
    Closing = 7,
    Closed = 8,
};

enum class SessionState : std::uint8_t {
    Closed = 0,
    CreateRequested = 1,
    Created = 2,
    ActivateRequested = 3,
    Activated = 4,
    Closing = 5,
};

std::string_view secureChannelStateName(SecureChannelState state);
std::string_view sessionStateName(SessionState state);

// Called on every change of the channel state, the session state or the
// connect status, from inside the client call that caused it. It must not
// destroy the client; calling config() to remove itself is fine.
using StateCallback = std::function<void(SecureChannelState, SessionState, StatusCode connectStatus)>;

struct UserIdentity {
    enum class Kind : std::uint8_t { Anonymous, UserName };
    Kind kind = Kind::Anonymous;
    std::string userName;
    std::string password;
};

// What this side of the connection accepts and sends; the server's values
// arrive in its Acknowledge and the smaller of the two applies.
struct TransportLimits {
    std::uint32_t receiveBufferSize = 65535;
    std::uint32_t sendBufferSize = 65535;
    // Body bytes of one whole response, over all its chunks.
    std::uint32_t maxMessageSize = 16u << 20;
    std::uint32_t maxChunkCount = 4096;
};

// The client's side of secured channels. Certificates and the key are DER
// (a certificate field may hold a chain, the own certificate first).
struct ClientSecurity {
    ByteString certificate;
    ByteString privateKey;
    // The server certificates this client talks to with a security mode
    // other than None; an empty list trusts no server.
    std::vector<ByteString> trustedServers;
};

struct ClientConfig {
    // Every synchronous call (and every step of connect) waits this long for
    // its response; a call that runs out closes the channel.
    std::uint32_t timeoutMs = 5000;
    // Requested lifetime of a channel token; a new token is requested after
    // 75 % of the lifetime the server granted.
    std::uint32_t secureChannelLifetimeMs = 600000;
    double requestedSessionTimeoutMs = 1200000;
    // With Sign or SignAndEncrypt the client takes the strongest policy it
    // speaks (Basic256Sha256, then Aes128_Sha256_RsaOaep) among the
    // server's endpoints of that mode, unless securityPolicyUri names one of
    // them. A secured connection never falls back to None.
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::string securityPolicyUri = SECURITY_POLICY_NONE;
    ClientSecurity security;
    UserIdentity userIdentity;
    // A password goes out encrypted for the server's certificate or over a
    // SignAndEncrypt channel; unencrypted only when this allows it, with a
    // warning at every connect.
    bool allowUnencryptedPassword = false;
    LogCallback log;
    ApplicationDescription clientDescription = defaultClientDescription();
    std::string sessionName = "ostrel-iot";
    TransportLimits limits;
    // The most monitored items sent in one CreateMonitoredItems request; a
    // smaller limit of the server wins.
    std::uint32_t maxMonitoredItemsPerCall = 1000;
    // Publish requests kept at the server while there are subscriptions.
    std::uint32_t maxPublishRequests = 4;
    StateCallback stateCallback;

    static ApplicationDescription defaultClientDescription();
};

// Counters of one client, over all its connections; they show how messages
// were split into chunks and how often the channel token was renewed.
struct ClientStatistics {
    std::uint64_t chunksSent = 0;
    std::uint64_t chunksReceived = 0;
    std::uint64_t messagesSent = 0;
    std::uint64_t messagesReceived = 0;
    std::uint64_t tokenRenewals = 0;
    std::uint64_t publishResponses = 0;
    std::uint64_t keepAlives = 0;
    std::uint64_t dataChanges = 0;
};

}  // namespace OstrelIot::OpcUa
