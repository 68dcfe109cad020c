#pragma once

#include "ostrel/core/TagValue.hpp"
#include "SessionManagement.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot::TessalWebserver {

// The settings of "tessal-webserver", read with their defaults.
struct ServiceConfiguration {
    bool immediateWriteTagResponse = true;
    std::uint32_t connectionTimeout = 8000;
    bool httpEnabled = true;
    int httpPort = 16700;
    bool httpsEnabled = false;
    int httpsPort = 17700;
    std::string httpsCertificateFile;
    std::string httpsKeyFile;
    // Bounds of the memory that browsers can make the server hold.
    std::uint32_t maxSessions = 1000;
    std::uint32_t maxPendingMessages = 1000;

    static ConfigurationMap defaults();
    static ServiceConfiguration read(ConfigurationMap const& configuration);

    SessionLimits sessionLimits() const;
};

}  // namespace OstrelIot::TessalWebserver
