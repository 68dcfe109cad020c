#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace OstrelIot::CertificateHandling {

// The signature digest of a generated certificate.
enum class HashAlgorithm : std::int32_t {
    Sha256 = 0,
    Sha1 = 1,
};

// Makes the self-signed client certificate and private key of a driver that
// secures its connections, when the pair is missing; the two files are
// written as one change (writeFilesTogether). Failures raise
// std::runtime_error with the texts below.
class CertificateGenerator {
public:
    // Does nothing when either file exists already.
    void generate(std::filesystem::path const& certificatePath, std::filesystem::path const& privateKeyPath,
                  HashAlgorithm hashAlgorithm) const;

    // RSA, 2048 bits, exponent 65537.
    std::shared_ptr<EVP_PKEY> createPrivateKey() const;
    // From now for 1576800000 seconds (50 years of 365 days).
    void setValidTime(std::shared_ptr<X509> const& certificate) const;
    // Subject DC=<host name>, CN=HalvexGTI@<host name>; the issuer is the same.
    void setIssuerName(std::shared_ptr<X509> const& certificate) const;
    void addExtension(std::shared_ptr<X509> const& certificate, int nid, std::string const& value) const;
    // Any other hash value leaves the certificate unsigned.
    void sign(std::shared_ptr<EVP_PKEY> const& key, std::shared_ptr<X509> const& certificate,
              HashAlgorithm hashAlgorithm) const;
    // Unencrypted PEM.
    std::string privateKeyText(std::shared_ptr<EVP_PKEY> const& key) const;
    std::string certificateText(std::shared_ptr<X509> const& certificate) const;
    // Unencrypted PEM, readable by the owner only.
    void writePrivateKey(std::shared_ptr<EVP_PKEY> const& key, std::filesystem::path const& path) const;
    void writeCertificate(std::shared_ptr<X509> const& certificate, std::filesystem::path const& path) const;
};

}  // namespace OstrelIot::CertificateHandling
