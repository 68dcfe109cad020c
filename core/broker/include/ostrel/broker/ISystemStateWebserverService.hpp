#pragma once

#include <cstdint>

namespace OstrelIot {

// The ports of the system-state web server (0 while a server does not listen).
class ISystemStateWebserverService {
public:
    virtual ~ISystemStateWebserverService() = default;
    virtual std::uint16_t getHttpPort() = 0;
    virtual std::uint16_t getHttpsPort() = 0;
};

}  // namespace OstrelIot
