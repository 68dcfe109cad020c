#pragma once

#include "ostrel/core/PEMCertificateInformation.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot {

// A trusted server certificate as the tag editor sends and lists it: "name"
// and "pemCertificate"; where the driver keeps the file is not part of it.
class PEMCertificateInformationConverter {
public:
    static nlohmann::json toJson(PEMCertificateInformation const& certificate);
    // Both members are required texts (JSON library errors otherwise).
    static PEMCertificateInformation fromJson(nlohmann::json const& json);
};

}  // namespace OstrelIot
