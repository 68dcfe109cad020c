/*
 * Finds one target by its exact service name and lets it do the work. The lookup gives an owning
 * pointer, so the service cannot be destroyed in the middle of the call.
 */
#include "ostrel/host/broker/BrokerTrustedServerCertificatesConfiguratorService.hpp"

#include "findServiceByName.hpp"

namespace OstrelIot::SystemService {

// With an unknown name the certificate stays as the caller gave it, since nothing touches it
// before the lookup succeeds.
bool BrokerTrustedServerCertificatesConfiguratorService::addPEMCertificate(std::string const& serviceName,
                                                                           PEMCertificateInformation& certificate) {
    auto service = findServiceByName(targets, serviceName);
    return service && service->addPEMCertificate(certificate);
}

// False has two meanings: no live service has that name, or the service itself answered false.
bool BrokerTrustedServerCertificatesConfiguratorService::removePEMCertificate(std::string const& serviceName,
                                                                              std::string const& certificateName) {
    auto service = findServiceByName(targets, serviceName);
    return service && service->removePEMCertificate(certificateName);
}

std::vector<PEMCertificateInformation> BrokerTrustedServerCertificatesConfiguratorService::getTrustedServerCertificates(
    std::string const& serviceName) {
    auto service = findServiceByName(targets, serviceName);
    return service ? service->getPEMCertificates() : std::vector<PEMCertificateInformation>{};
}

}  // namespace OstrelIot::SystemService
