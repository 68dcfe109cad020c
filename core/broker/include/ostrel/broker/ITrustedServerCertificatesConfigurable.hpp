#pragma once

#include "ostrel/core/PEMCertificateInformation.hpp"

#include <string>
#include <vector>

namespace OstrelIot {

// Implemented by the driver services: the server certificates they trust.
class ITrustedServerCertificatesConfigurable {
public:
    virtual ~ITrustedServerCertificatesConfigurable() = default;
    virtual bool addPEMCertificate(PEMCertificateInformation& certificate) = 0;
    virtual bool removePEMCertificate(std::string const& name) = 0;
    virtual std::vector<PEMCertificateInformation> getPEMCertificates() = 0;
};

}  // namespace OstrelIot
