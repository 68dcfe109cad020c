#pragma once

#include "ostrel/core/Alert.hpp"

#include <vector>

namespace OstrelIot {

// Event: the alert notifier has loaded the current alerts.
class IAlertsInitializedHandler {
public:
    virtual ~IAlertsInitializedHandler() = default;
    virtual void alertsInitialized(std::vector<Alert> const& alerts) = 0;
};

}  // namespace OstrelIot
