/*
 * Makes room for a new alert by ending gone alerts as the system, oldest first. makeRoomFor
 * repeats endOldestGone, which writes the end to the log, hands the alert to the state change
 * handler and then takes it out of memory. The numbers ended gather in noteEnded until reportPass
 * clears them, writing at most one line. Walk applies the same two limits to alerts passed to it
 * one by one and leaves the store alone.
 */
#include "WaitingAlertBounds.hpp"

#include "AlertHelper.hpp"

#include "ostrel/core/AlertBounds.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>
#include <utility>

namespace OstrelIot::AlertNotifier {

WaitingAlertBounds::WaitingAlertBounds(std::shared_ptr<AlertEventPublisher> publisher,
                                       std::shared_ptr<CurrentAlertsStore> currentAlerts,
                                       std::shared_ptr<IAlertDAO> alertDao,
                                       std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler,
                                       WaitingAlertLimits limits)
    : publisher(std::move(publisher)),
      currentAlerts(std::move(currentAlerts)),
      alertDao(std::move(alertDao)),
      stateChangeHandler(std::move(stateChangeHandler)),
      limits(limits) {}

// Fills only what is blank: an acknowledge time or comment already there stays.
void endAsSystem(Alert& alert, bool comment, TimePoint time) {
    if (!alert.acknowledgeTime) alert.acknowledgeTime = time;
    if (comment && alert.comment.empty()) alert.comment = SYSTEM_END_COMMENT;
    alert.state = AlertState::Ended;
}

void WaitingAlertBounds::makeRoomFor(std::uint64_t definitionNumber, std::size_t bytes, TimePoint now) {
    std::map<std::uint64_t, std::size_t> ended;
    // The + 1 is the alert about to be stored: with a limit of 100, 99 held alerts pass and 100
    // end one. Alerts whose trigger has not gone can keep the count above the limit; the loop then
    // stops because none is left to end.
    while (currentAlerts->alertCountOf(definitionNumber) + 1 > limits.perDefinition &&
           endOldestGone(definitionNumber, now, ended)) {
    }
    while (currentAlerts->heldBytes() + bytes > limits.bytes && endOldestGone(std::nullopt, now, ended)) {
    }
    for (auto const& [number, count] : ended) noteEnded(number, count);
}

bool WaitingAlertBounds::endOldestGone(std::optional<std::uint64_t> definitionNumber, TimePoint now,
                                       std::map<std::uint64_t, std::size_t>& ended) {
    auto const alert = currentAlerts->oldestGoneAlert(definitionNumber);
    if (!alert) return false;
    auto const* definition = currentAlerts->findDefinition(alert->definitionNumber);
    bool const comment = definition && definition->activeState == ActiveType::Comment;
    // The log comes first: if this write throws, the alert is still in memory, unchanged and
    // uncounted.
    alertDao->endWaiting({alert->id}, comment ? std::optional<std::string>(SYSTEM_END_COMMENT) : std::nullopt, now);
    if (!alert->acknowledgeTime) alert->acknowledgeTime = now;
    if (comment && alert->comment.empty()) alert->comment = SYSTEM_END_COMMENT;
    stateChangeHandler->handleNewAlertState(*alert, definition,
                                            comment ? AlertAction::Comment : AlertAction::Acknowledgement);
    // It leaves memory whatever its kind made of the acknowledgement: the
    // log holds it acknowledged.
    currentAlerts->removeAlert(alert->definitionNumber, alert->id);
    publisher->systemVariablesChanged(alert->alertType);
    ++ended[alert->definitionNumber];
    return true;
}

void WaitingAlertBounds::noteEnded(std::uint64_t definitionNumber, std::size_t count) {
    if (count == 0) return;
    endedInPass[definitionNumber] += count;
    endedInPassTotal += count;
}

void WaitingAlertBounds::reportPass(bool stored) {
    if (endedInPass.empty()) return;
    // Cleared before either return below, so the numbers of a rolled back pass, or of a line the
    // limiter holds back, never count towards a later line.
    auto const ended = std::exchange(endedInPass, {});
    auto const total = std::exchange(endedInPassTotal, 0);
    if (!stored) return;
    auto const note = endedLines.admit("ended");
    if (!note) return;
    // The map is sorted, so its ends are the lowest and highest number: 3, 7 and 12 give "3
    // definitions (3 to 12)".
    auto const of = ended.size() == 1 ? fmt::format("definition {}", ended.begin()->first)
                                      : fmt::format("{} definitions ({} to {})", ended.size(), ended.begin()->first,
                                                    ended.rbegin()->first);
    spdlog::warn(
        "alert-notifier: Ended {} alert(s) of {} that waited for the operator, as the system: at most {} alerts of a "
        "definition and {} bytes of all alerts wait{}",
        total, of, limits.perDefinition, limits.bytes, *note);
}

bool WaitingAlertBounds::Walk::keeps(Alert const& alert) {
    auto& count = perDefinition[alert.definitionNumber];
    auto const held = alertHeldBytes(alert);
    bool const gone = !AlertHelper::NO_NEW_ALERT_STATES.contains(alert.state);
    // A refused alert takes no room, so a smaller, older one may still fit the bytes. One that has
    // not gone is kept even past the limits, and its count and bytes leave less for the gone ones
    // after it.
    if (gone && (count + 1 > limits.perDefinition || bytes + held > limits.bytes)) return false;
    ++count;
    bytes += held;
    return true;
}

}  // namespace OstrelIot::AlertNotifier
