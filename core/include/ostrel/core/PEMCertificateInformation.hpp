#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// Where the driver framework read a certificate from; not part of the JSON form.
struct PEMCertificateDetails {
    std::string fileName;
    std::vector<std::filesystem::path> filePaths;

    bool operator==(PEMCertificateDetails const&) const = default;
};

// A trusted server certificate of a driver.
struct PEMCertificateInformation {
    std::string name;
    std::string pemCertificate;
    std::optional<PEMCertificateDetails> details;

    bool operator==(PEMCertificateInformation const&) const = default;
};

}  // namespace OstrelIot
