#pragma once

#include "ostrel/core/PEMCertificateInformation.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// Reads the trusted server certificates of a driver from its folder.
class ICertificateReader {
public:
    virtual ~ICertificateReader() = default;
    // One entry per readable certificate file; unreadable files are logged
    // and left out; a missing folder gives an empty list.
    virtual std::vector<PEMCertificateInformation> readCertificates(std::filesystem::path const& folder) = 0;
    // The file name of the certificate of that name (compared without
    // regard to ASCII case), if there is one.
    virtual std::optional<std::string> getCertificateFileNameByName(std::filesystem::path const& folder,
                                                                    std::string const& name) = 0;
    virtual bool validatePEM(std::string const& text) = 0;
};

}  // namespace OstrelIot
