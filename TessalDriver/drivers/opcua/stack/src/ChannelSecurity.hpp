#pragma once

// The message security of a secure channel with a policy other than None:
// asymmetric OPN chunks (RSA-OAEP encryption, RSA PKCS#1 v1.5 SHA-256
// signatures), symmetric MSG and CLO chunks (AES-CBC, HMAC-SHA256) with keys
// derived from the nonces of each token, and the session signatures. All
// through OpenSSL's EVP interfaces.

#include "ChunkCodec.hpp"
#include "ostrel/opcua/BuiltinTypes.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"
#include "ostrel/opcua/StatusCode.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::OpcUa {

inline constexpr char const* SECURITY_POLICY_BASIC256_SHA256 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr char const* SECURITY_POLICY_AES128_SHA256_RSA_OAEP =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr char const* RSA_SHA256_SIGNATURE_URI = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// How much the client prefers a policy for secured channels: 0 for one it
// does not speak, higher for stronger ones.
int securityPolicyRank(std::string_view policyUri);

// The first certificate of a certificate field (which may hold a chain),
// DER; empty when the field does not start with a certificate.
ByteString leadingCertificate(ByteString const& field);
// The SHA-1 of a DER certificate, as certificates are named on the wire.
ByteString certificateThumbprint(ByteString const& der);
// The first URI of a certificate's subject alternative names (empty if none).
std::string certificateApplicationUri(ByteString const& der);

// The trust decision on the certificate a server presents for a secured
// connection: it must be one of the trusted certificates (DER; an empty list
// trusts nobody), within its validity, allow its key to sign and encrypt
// when it limits the key's use, and name the server's application URI. The
// same decision holds for the certificate a password is encrypted for.
// BadCertificateUntrusted, BadCertificateTimeInvalid,
// BadCertificateUseNotAllowed, BadCertificateUriInvalid or
// BadCertificateInvalid otherwise; the
// certificate's subject and SHA-1 thumbprint (hex) go to description.
StatusCode checkServerCertificate(ByteString const& certificateField, std::vector<ByteString> const& trusted,
                                  std::string const& applicationUri, std::string& description);

class ChannelSecurity {
public:
    // BadSecurityPolicyRejected for a policy it does not speak,
    // BadCertificateInvalid when a certificate or the key cannot be parsed,
    // the key does not belong to the certificate or a key is not RSA.
    static StatusCode create(std::string const& policyUri, MessageSecurityMode mode,
                             ByteString const& clientCertificate, ByteString const& clientPrivateKey,
                             ByteString const& serverCertificate, std::unique_ptr<ChannelSecurity>& out);
    ~ChannelSecurity();
    ChannelSecurity(ChannelSecurity const&) = delete;
    ChannelSecurity& operator=(ChannelSecurity const&) = delete;

    std::string const& policyUri() const;
    std::size_t nonceLength() const;

    // One whole OPN chunk, signed with the client's key and encrypted for
    // the server; BadRequestTooLarge when it does not fit into one chunk of
    // chunkSize bytes.
    StatusCode appendOpenChunk(std::string& out, std::uint32_t channelId, std::uint32_t sequenceNumber,
                               std::uint32_t requestId, std::string_view payload, std::size_t chunkSize) const;
    // Checks and decrypts an OPN chunk of the server (the bytes after the
    // message header): the result reads like a chunk of the None policy.
    StatusCode openOpenChunk(std::string_view header, std::string_view body, std::string& plain) const;

    // Derives the keys of a token from the nonces of its OPN exchange. The
    // keys of the token before stay for what the server sent with it.
    StatusCode deriveKeys(std::uint32_t tokenId, ByteString const& clientNonce, ByteString const& serverNonce);
    // Largest payload of one symmetric chunk of chunkSize bytes.
    std::size_t maxSymmetricPayload(std::size_t chunkSize) const;
    StatusCode appendSymmetricChunk(std::string& out, MessageType type, char chunkType, std::uint32_t channelId,
                                    std::uint32_t tokenId, std::uint32_t sequenceNumber, std::uint32_t requestId,
                                    std::string_view payload) const;
    // Checks (and decrypts) a MSG or CLO chunk of the server.
    StatusCode openSymmetricChunk(std::string_view header, std::string_view body, std::string& plain) const;

    // Session signatures: the client's over data, the server's checked.
    StatusCode signWithClientKey(std::string_view data, ByteString& signature) const;
    StatusCode verifyServerSignature(std::string_view data, std::string_view signature) const;

    ByteString const& clientCertificate() const;
    ByteString const& serverCertificate() const;

private:
    struct Impl;
    explicit ChannelSecurity(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

}  // namespace OstrelIot::OpcUa
