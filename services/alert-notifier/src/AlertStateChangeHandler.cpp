/*
 * Derives an alert's state from three facts on it, acknowledged, gone and commented, and reports
 * the result through the publisher. The caller records the new fact on the alert first; the
 * handler then computes the state afresh from all three, whatever the old state was. An alert that
 * ends also turns off its definition's display tag, unless another alert of that definition has
 * not ended.
 */
#include "AlertStateChangeHandler.hpp"

#include "AlertHelper.hpp"

#include "ostrel/core/TagHelper.hpp"

namespace OstrelIot::AlertNotifier {

namespace {
constexpr std::int32_t CHANGED = 2;
constexpr std::int32_t ENDED = 3;
}  // namespace

AlertStateChangeHandler::AlertStateChangeHandler(std::shared_ptr<AlertEventPublisher> publisher,
                                                 std::shared_ptr<CurrentAlertsStore> currentAlerts)
    : publisher(std::move(publisher)), currentAlerts(std::move(currentAlerts)) {}

AlertState AlertStateChangeHandler::stateOf(Alert const& alert, ActiveType activeState) {
    bool const acknowledged = alert.acknowledgeTime.has_value();
    bool const gone = alert.goneTime.has_value();
    bool const commented = !alert.comment.empty();
    switch (activeState) {
        case ActiveType::NoAcknowledgement:
            return gone ? AlertState::Ended : acknowledged ? AlertState::ActiveAcknowledged : AlertState::Active;
        case ActiveType::AcknowledgementAndTrigger:
            if (acknowledged) return gone ? AlertState::Ended : AlertState::ActiveAcknowledged;
            return gone ? AlertState::GoneUnacknowledged : AlertState::Active;
        case ActiveType::Acknowledgement:
            // An acknowledgement ends the alert even while its trigger still holds. Without one, a
            // trigger that goes only moves it to GoneUnacknowledged.
            return acknowledged ? AlertState::Ended : gone ? AlertState::GoneUnacknowledged : AlertState::Active;
        case ActiveType::Comment:
            if (commented) return acknowledged && !gone ? AlertState::ActiveCommented : AlertState::Ended;
            if (acknowledged) return gone ? AlertState::GoneUncommented : AlertState::ActiveAcknowledged;
            return gone ? AlertState::GoneUnacknowledgedUncommented : AlertState::Active;
    }
    return alert.state;
}

void AlertStateChangeHandler::handleNewAlertState(Alert& alert, AlertDefinition const* definition, AlertAction action) {
    if (definition == nullptr) {
        // Its definition is gone: an operator's reaction keeps it, its end ends it.
        bool const ends = action == AlertAction::TriggerOrGone;
        alert.state = ends ? AlertState::Ended : AlertState::ActiveAcknowledged;
        publisher->alertUpdated(alert, ends ? ENDED : CHANGED);
        return;
    }
    // Kept before the overwrite: the comparison below needs both states to see whether the alert
    // entered or left ACTIVE_STATES.
    auto const oldState = alert.state;
    alert.state = stateOf(alert, definition->activeState);
    // The list sent below already shows the alert's new state.
    publisher->trackActive(alert);
    if (AlertHelper::ACTIVE_STATES.contains(oldState) != AlertHelper::ACTIVE_STATES.contains(alert.state)) {
        publisher->activeAlertsChanged();
    }
    if (alert.state != AlertState::Ended) {
        publisher->alertUpdated(alert, CHANGED);
        return;
    }
    publisher->alertUpdated(alert, ENDED);
    // The display shows whether the definition has a current alert: another
    // one that has not ended keeps it on.
    if (auto const* alerts = currentAlerts->findAlertsOfDefinition(definition->number)) {
        // The alert itself may still be listed, as callers remove it only afterwards. If one
        // evaluation ends alerts 7 and 8, the call for 7 finds 8 not ended and leaves the tag on;
        // the call for 8 finds 7 Ended and turns it off.
        for (auto const& [id, other] : *alerts) {
            if (id != alert.id && other->state != AlertState::Ended) return;
        }
    }
    handleMessageDisplayTag(*definition);
}

// The counterpart of the update handler's method of this name, which writes true when an alert is
// raised.
void AlertStateChangeHandler::handleMessageDisplayTag(AlertDefinition const& definition) const {
    if (!definition.messageDisplayTag) return;
    auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(*definition.messageDisplayTag);
    publisher->writeTag(tagId, TagValue(false), index);
}

}  // namespace OstrelIot::AlertNotifier
