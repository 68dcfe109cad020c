/*
 * Maps a certificate to a JSON object and back under the same two keys.
 */
#include "ostrel/core/PEMCertificateInformationConverter.hpp"

namespace OstrelIot {

nlohmann::json PEMCertificateInformationConverter::toJson(PEMCertificateInformation const& certificate) {
    return {{"name", certificate.name}, {"pemCertificate", certificate.pemCertificate}};
}

PEMCertificateInformation PEMCertificateInformationConverter::fromJson(nlohmann::json const& json) {
    PEMCertificateInformation certificate;
    // at() throws on a missing key and get on a value that is no string, so a half-filled
    // certificate is never returned.
    certificate.name = json.at("name").get<std::string>();
    certificate.pemCertificate = json.at("pemCertificate").get<std::string>();
    return certificate;
}

}  // namespace OstrelIot
