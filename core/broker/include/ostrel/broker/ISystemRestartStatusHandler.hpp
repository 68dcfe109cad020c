#pragma once

#include "ostrel/broker/SystemRestartStatus.hpp"

namespace OstrelIot {

// Event: the stage reached by a restart of the services.
class ISystemRestartStatusHandler {
public:
    virtual ~ISystemRestartStatusHandler() = default;
    virtual void systemRestartStatusChanged(SystemRestartStatus status) = 0;
};

}  // namespace OstrelIot
