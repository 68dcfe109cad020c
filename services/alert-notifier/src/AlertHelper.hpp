#pragma once

#include "ostrel/core/Alert.hpp"

#include <unordered_set>

namespace OstrelIot::AlertNotifier {

struct AlertHelper {
    // The states in which an alert still waits for the operator.
    static inline std::unordered_set<AlertState> const activeStates{AlertState::Active, AlertState::GoneUnacknowledged,
                                                                    AlertState::GoneUnacknowledgedUncommented};
    // The states in which the definition raises no further alert.
    static inline std::unordered_set<AlertState> const noNewAlertStates{
        AlertState::Active, AlertState::ActiveAcknowledged, AlertState::ActiveCommented};
};

}  // namespace OstrelIot::AlertNotifier
