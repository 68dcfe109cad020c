#pragma once

#include "ostrel/broker/TessalWebserverSessionInformation.hpp"

#include <cstdint>
#include <vector>

namespace OstrelIot {

// The operator web server as the system-state web server sees it.
class ITessalWebserverService {
public:
    virtual ~ITessalWebserverService() = default;
    virtual std::vector<TessalWebserverSessionInformation> getCurrentSessionInformation() = 0;
    virtual void removeSession(std::uint32_t sessionId) = 0;
    virtual std::uint16_t getHttpPort() = 0;
    virtual std::uint16_t getHttpsPort() = 0;
};

}  // namespace OstrelIot
