#pragma once

#include "ostrel/core/Alert.hpp"

#include <unordered_set>

namespace OstrelIot::AlertNotifier {

struct AlertHelper {
    // The states in which an alert still waits for the operator.
    static inline std::unordered_set<AlertState> const ACTIVE_STATES{AlertState::Active, AlertState::GoneUnacknowledged,
                                                                     AlertState::GoneUnacknowledgedUncommented};
    // The states in which the definition raises no further alert.
    static inline std::unordered_set<AlertState> const NO_NEW_ALERT_STATES{
        AlertState::Active, AlertState::ActiveAcknowledged, AlertState::ActiveCommented};
};

}  // namespace OstrelIot::AlertNotifier
