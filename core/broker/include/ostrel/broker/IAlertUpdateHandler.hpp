#pragma once

#include "ostrel/core/Alert.hpp"

#include <cstdint>
#include <vector>

namespace OstrelIot {

// Events: alerts created, changed, activated or deleted.
class IAlertUpdateHandler {
public:
    virtual ~IAlertUpdateHandler() = default;
    virtual void onAlertUpdated(AlertUpdate const& update) = 0;
    virtual void onActiveAlertsUpdated(std::vector<Alert> const& activeAlerts) = 0;
    virtual void onAlertsDeleted(std::vector<std::uint64_t> const& alertIds) = 0;
};

}  // namespace OstrelIot
