#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace OstrelIot::CertificateHandling {

// What a PEM file holds: 0 a certificate, any other value a private key.
enum class EncryptionFileReaderType : std::int32_t {
    Certificate = 0,
    PrivateKey = 2,
};

// Reads certificates and private keys, PEM or DER, as DER bytes (the form the
// OPC UA stack takes). Failures raise std::runtime_error.
class EncryptionFileReader {
public:
    // A ".pem" file (exactly that extension) is decoded by its type; any
    // other file is taken to be DER and returned as it is.
    std::vector<std::uint8_t> readFile(std::filesystem::path const& path, EncryptionFileReaderType type) const;
    std::vector<std::uint8_t> readDERFile(std::filesystem::path const& path) const;
    std::vector<std::uint8_t> readPEMCertificate(std::filesystem::path const& path) const;
    // Encrypted keys are not read: no password is asked for.
    std::vector<std::uint8_t> readPEMPrivateKey(std::filesystem::path const& path) const;
    // The first URI of the subject alternative names, or else the subject
    // name in one line ("/DC=plc01/CN=...").
    std::string getSubjectAltNameOrName(std::vector<std::uint8_t> const& derCertificate) const;
};

}  // namespace OstrelIot::CertificateHandling
