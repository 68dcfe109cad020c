#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITrustedServerCertificatesConfigurable.hpp"
#include "ostrel/broker/ITrustedServerCertificatesConfiguratorService.hpp"

namespace OstrelIot::SystemService {

// Trusted server certificates of one driver service, found by its service
// name. The driver keeps them itself; nothing goes into the project.
class BrokerTrustedServerCertificatesConfiguratorService
    : public BrokerServiceBase<ITrustedServerCertificatesConfiguratorService, ITrustedServerCertificatesConfigurable> {
public:
    bool addPEMCertificate(std::string const& serviceName, PEMCertificateInformation& certificate) override;
    bool removePEMCertificate(std::string const& serviceName, std::string const& certificateName) override;
    std::vector<PEMCertificateInformation> getTrustedServerCertificates(std::string const& serviceName) override;
};

}  // namespace OstrelIot::SystemService
