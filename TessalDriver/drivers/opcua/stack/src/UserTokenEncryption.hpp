#pragma once

#include "ostrel/opcua/BuiltinTypes.hpp"
#include "ostrel/opcua/StatusCode.hpp"

#include <string>
#include <string_view>

namespace OstrelIot::OpcUa {

// Whether a user token policy of this security policy can carry an
// encrypted password (the policies whose asymmetric encryption is RSA-OAEP).
bool canEncryptUserToken(std::string const& securityPolicyUri);

struct EncryptedSecret {
    ByteString cipherText;
    std::string algorithmUri;
};

// Encrypts a password for a UserNameIdentityToken with the server's public
// key: the length of secret and nonce (UInt32), the secret, the server's
// nonce, in as many RSA blocks as needed.
StatusCode encryptUserTokenSecret(std::string const& securityPolicyUri, ByteString const& serverCertificate,
                                  std::string_view secret, ByteString const& serverNonce, EncryptedSecret& out);

}  // namespace OstrelIot::OpcUa
