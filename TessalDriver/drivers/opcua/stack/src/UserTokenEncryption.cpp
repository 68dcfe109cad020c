/*
 * Encrypts a user's password for an OPC UA server with the RSA key from the server's certificate.
 * A table of policy URIs decides both whether encryption is possible and which OAEP hash goes with
 * it. The secret is framed with a length and the server's nonce, cut into pieces that fit one RSA
 * block, and the cipher blocks are joined in order. Failures come back as status codes, and the
 * algorithm URI is filled in last, after the final block has succeeded.
 */
#include "UserTokenEncryption.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace OstrelIot::OpcUa {

namespace {

struct Policy {
    std::string_view uri;
    bool sha256;  // OAEP with SHA-256 instead of SHA-1
};

// The flag concerns the OAEP hash alone: two of the names contain Sha256 and still use SHA-1 here.
// A URI missing from this table counts as unable to carry an encrypted password.
constexpr Policy POLICIES[] = {
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", false},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", false},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", false},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", true},
};

// The match is exact, and the result points into the static table, so callers neither free it nor
// have to worry about its lifetime.
Policy const* findPolicy(std::string const& uri) {
    for (auto const& policy : POLICIES) {
        if (policy.uri == uri) {
            return &policy;
        }
    }
    return nullptr;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

}  // namespace

bool canEncryptUserToken(std::string const& securityPolicyUri) { return findPolicy(securityPolicyUri) != nullptr; }

StatusCode encryptUserTokenSecret(std::string const& securityPolicyUri, ByteString const& serverCertificate,
                                  std::string_view secret, ByteString const& serverNonce, EncryptedSecret& out) {
    Policy const* policy = findPolicy(securityPolicyUri);
    if (policy == nullptr) {
        return StatusCodes::BadSecurityPolicyRejected;
    }
    // A certificate field may hold a chain: the server's own comes first.
    auto const* der = reinterpret_cast<unsigned char const*>(serverCertificate.data());
    // d2i_X509 reads one DER certificate and moves der past it, so further certificates of a chain
    // are left unread.
    X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(serverCertificate.size())));
    if (!certificate) {
        return StatusCodes::BadCertificateInvalid;
    }
    // Borrowed from the certificate, so it is not freed here and the certificate has to outlive
    // its use.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return StatusCodes::BadCertificateInvalid;
    }
    EVP_MD const* digest = policy->sha256 ? EVP_sha256() : EVP_sha1();
    std::size_t const keySize = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    std::size_t const hashSize = static_cast<std::size_t>(EVP_MD_get_size(digest));
    // OAEP takes two hashes and two bytes out of each block. Checking first keeps the unsigned
    // subtraction below from wrapping, and keeps blockSize above zero, without which the loop
    // would not advance.
    if (keySize <= 2 * hashSize + 2) {
        return StatusCodes::BadCertificateInvalid;
    }
    // A 2048-bit key has 256 bytes: 256 - 40 - 2 = 214 per block with SHA-1, 256 - 64 - 2 = 190
    // with SHA-256.
    std::size_t const blockSize = keySize - 2 * hashSize - 2;

    std::string plain;
    auto const length = static_cast<std::uint32_t>(secret.size() + serverNonce.size());
    // Lowest byte first, and the four length bytes do not count themselves: a secret of 6 and a
    // nonce of 32 bytes give 38, written as 26 00 00 00.
    for (int i = 0; i < 4; ++i) {
        plain.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    }
    plain.append(secret);
    plain.append(serverNonce);

    ContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), digest) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), digest) <= 0) {
        return StatusCodes::BadSecurityChecksFailed;
    }
    out.cipherText.clear();
    // The length prefix guarantees at least one block, even for an empty secret. With blocks of
    // 214, a text of 300 bytes goes out as 214 and 86.
    for (std::size_t offset = 0; offset < plain.size(); offset += blockSize) {
        std::size_t const take = std::min(blockSize, plain.size() - offset);
        std::string block(keySize, '\0');
        // Goes in as the room in the block and comes back as the number of bytes produced.
        std::size_t written = block.size();
        if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(block.data()), &written,
                             reinterpret_cast<unsigned char const*>(plain.data() + offset), take) <= 0) {
            return StatusCodes::BadSecurityChecksFailed;
        }
        out.cipherText.append(block.data(), written);
    }
    out.algorithmUri = policy->sha256 ? "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"
                                      : "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    return StatusCodes::Good;
}

}  // namespace OstrelIot::OpcUa
