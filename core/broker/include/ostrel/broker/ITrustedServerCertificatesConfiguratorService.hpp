#pragma once

#include "ostrel/core/PEMCertificateInformation.hpp"

#include <string>
#include <vector>

namespace OstrelIot {

// The trusted server certificates of one driver service, by service name.
class ITrustedServerCertificatesConfiguratorService {
public:
    virtual ~ITrustedServerCertificatesConfiguratorService() = default;
    virtual bool addPEMCertificate(std::string const& serviceName, PEMCertificateInformation& certificate) = 0;
    virtual bool removePEMCertificate(std::string const& serviceName, std::string const& certificateName) = 0;
    virtual std::vector<PEMCertificateInformation> getTrustedServerCertificates(std::string const& serviceName) = 0;
};

}  // namespace OstrelIot
