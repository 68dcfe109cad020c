#pragma once

#include "ostrel/driver/ICertificateReader.hpp"

namespace OstrelIot {

// Certificates are one per file: the name is the file's stem, a ".pem" file
// (any case) holds PEM text, any other extension DER; files without an
// extension are not certificates. The reader keeps nothing between calls.
class CertificateReader final : public ICertificateReader {
public:
    explicit CertificateReader(std::string driverName) : driverName(std::move(driverName)) {}

    std::vector<PEMCertificateInformation> readCertificates(std::filesystem::path const& folder) override;
    std::optional<std::string> getCertificateFileNameByName(std::filesystem::path const& folder,
                                                            std::string const& name) override;
    bool validatePEM(std::string const& text) override;

    // The file's text as it is, once it parses as a PEM certificate.
    std::string readPEMCertificate(std::filesystem::path const& file) const;
    // The certificate converted to PEM text.
    std::string readDERCertificate(std::filesystem::path const& file) const;

private:
    std::string driverName;
};

}  // namespace OstrelIot
