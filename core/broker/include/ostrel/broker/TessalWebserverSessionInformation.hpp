#pragma once

#include <cstdint>
#include <string>

namespace OstrelIot {

// One open operator session of the operator web server.
struct TessalWebserverSessionInformation {
    std::string ip;  // remote address of the operator's connection
    std::uint32_t sessionId = 0;

    friend bool operator==(TessalWebserverSessionInformation const&,
                           TessalWebserverSessionInformation const&) = default;
};

}  // namespace OstrelIot
