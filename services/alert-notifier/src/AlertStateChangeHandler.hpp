#pragma once

#include "AlertEventPublisher.hpp"
#include "CurrentAlertsStore.hpp"

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertDefinition.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace OstrelIot::AlertNotifier {

// The cause of a state change.
enum class AlertAction : std::int32_t { TriggerOrGone = 0, Comment = 1, Acknowledgement = 2 };

class IAlertStateChangeHandler {
public:
    virtual ~IAlertStateChangeHandler() = default;
    virtual void handleNewAlertState(Alert& alert, AlertDefinition const* definition, AlertAction action) = 0;
};

// Derives an alert's state from its acknowledgement, gone time and comment
// after one of them changed, and reports the change. It does not remove an
// ended alert from the current alerts: its callers do.
class AlertStateChangeHandler final : public IAlertStateChangeHandler {
public:
    AlertStateChangeHandler(std::shared_ptr<AlertEventPublisher> publisher,
                            std::shared_ptr<CurrentAlertsStore> currentAlerts);

    // The state the acknowledgement kind gives the alert's facts; the old
    // state for an unknown kind.
    static AlertState stateOf(Alert const& alert, ActiveType activeState);

    void handleNewAlertState(Alert& alert, AlertDefinition const* definition, AlertAction action) override;
    // Switches the definition's message-display tag off.
    void handleMessageDisplayTag(AlertDefinition const& definition) const;

    std::shared_ptr<CurrentAlertsStore> const& getCurrentAlertsStore() const { return currentAlerts; }

private:
    std::shared_ptr<AlertEventPublisher> publisher;
    std::shared_ptr<CurrentAlertsStore> currentAlerts;
};

}  // namespace OstrelIot::AlertNotifier
