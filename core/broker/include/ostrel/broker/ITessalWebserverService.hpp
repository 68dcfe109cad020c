#pragma once

#include "ostrel/broker/TessalWebserverSessionInformation.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace OstrelIot {

// The operator web server as the system-state web server sees it.
class ITessalWebserverService {
public:
    virtual ~ITessalWebserverService() = default;
    virtual std::vector<TessalWebserverSessionInformation> getCurrentSessionInformation() = 0;
    // Told once the operator server's thread has closed the session, or
    // found none of that id: true; false when no operator server runs to
    // close it. A removal a stopping server drops unstarted never calls it.
    using SessionRemoved = std::function<void(bool removed)>;
    virtual void removeSession(std::uint32_t sessionId, SessionRemoved done = {}) = 0;
    virtual std::uint16_t getHttpPort() = 0;
    virtual std::uint16_t getHttpsPort() = 0;
};

}  // namespace OstrelIot
