/*
 * Turns alert changes into calls to the broker's alert update handler, its tag service and the
 * system variables handler, either at once or, between beginBatch and flush, from what was queued.
 * A reported alert first passes through trackActive, which edits the sorted list in place or
 * records a pending change that settleActiveList merges later. Membership is checked against
 * currentAlerts, so the store must already reflect an added or removed alert when it is reported.
 */
#include "AlertEventPublisher.hpp"

#include "AlertHelper.hpp"

#include "ostrel/broker/IAlertUpdateHandler.hpp"
#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/broker/ITagService.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace OstrelIot::AlertNotifier {

AlertEventPublisher::AlertEventPublisher(std::shared_ptr<IBroker> broker,
                                         std::shared_ptr<CurrentAlertsStore> currentAlerts,
                                         std::shared_ptr<IAlertSystemVariablesHandler> systemVariables)
    : broker(std::move(broker)), currentAlerts(std::move(currentAlerts)), systemVariables(std::move(systemVariables)) {}

void AlertEventPublisher::alertUpdated(Alert const& alert, std::int32_t kind) {
    // Done in a batch too: only the sending waits, the list follows the alert immediately.
    trackActive(alert);
    if (batch) {
        waiting.emplace_back(AlertUpdate{alert, kind});
        waitingAlertBytes += alertHeldBytes(alert);
        return;
    }
    broker->getAlertUpdateHandler()->onAlertUpdated(AlertUpdate{alert, kind});
}

void AlertEventPublisher::activeAlertsChanged() {
    if (batch) {
        activeListChanged = true;
        return;
    }
    publishActiveAlerts();
}

void AlertEventPublisher::writeTag(std::string const& tagId, TagValue const& value, std::uint32_t index) {
    if (batch) {
        waiting.emplace_back(TagWrite{tagId, value, index});
        return;
    }
    broker->getTagService()->writeTag(tagId, value, index, std::nullopt);
}

void AlertEventPublisher::systemVariablesChanged(AlertType type) {
    if (batch) {
        typesChanged.insert(type);
        return;
    }
    systemVariables->checkSystemVariable(type);
}

void AlertEventPublisher::publishActiveAlerts() {
    settleActiveList();
    broker->getAlertUpdateHandler()->onActiveAlertsUpdated(active);
}

void AlertEventPublisher::rebuildActiveList() {
    active.clear();
    // Pending changes are dropped with the list, since their keys carry ranks taken from the
    // definitions known before the rebuild.
    activeChanges.clear();
    for (auto const& alert : currentAlerts->getActiveAlerts()) active.push_back(*alert);
}

AlertEventPublisher::ActiveKey AlertEventPublisher::activeKeyOf(Alert const& alert) const {
    auto const* definition = currentAlerts->findDefinition(alert.definitionNumber);
    if (definition == nullptr) throw std::out_of_range("an alert of an unknown definition in the active list");
    return ActiveKey{CurrentAlertsStore::alertTypeOrder(definition->messageType), alert.creationTime, alert.id};
}

// Merges two sequences sorted by the same key. With equal rank and time, listed ids 1, 4, 9 and
// changes 4 (none) and 6 (an alert) give 1, 6, 9: 1 is moved, 4 skipped, 6 added, and 9 follows as
// the rest.
void AlertEventPublisher::settleActiveList() {
    if (activeChanges.empty()) return;
    std::vector<Alert> merged;
    merged.reserve(active.size() + activeChanges.size());
    auto listed = active.begin();
    for (auto& [key, change] : activeChanges) {
        for (; listed != active.end() && activeKeyOf(*listed) < key; ++listed) merged.push_back(std::move(*listed));
        // The change replaces the listed alert of its key, or takes it out.
        if (listed != active.end() && listed->id == key.id) ++listed;
        if (change) merged.push_back(std::move(*change));
    }
    std::move(listed, active.end(), std::back_inserter(merged));
    active = std::move(merged);
    activeChanges.clear();
}

void AlertEventPublisher::trackActive(Alert const& alert) {
    auto const* definition = currentAlerts->findDefinition(alert.definitionNumber);
    // An alert of no definition is in no active list; the definitions
    // change only with a rebuild.
    if (definition == nullptr) return;
    // An alert's definition and creation time never change: its place is
    // found with the same key before and after.
    auto const key = activeKeyOf(alert);
    // The state alone is not enough: an alert the store no longer holds leaves the list even if
    // its last state was an active one.
    bool const belongs = definition->messageBox && AlertHelper::ACTIVE_STATES.contains(alert.state) &&
                         currentAlerts->getAlertByAlertId(alert.definitionNumber, alert.id) != nullptr;
    if (auto const waiting = activeChanges.find(key); waiting != activeChanges.end()) {
        // Not merged yet: the newest change of the alert is the one that counts.
        if (belongs) {
            waiting->second = alert;
        } else {
            // Emptied rather than erased, because the alert may still stand in the unmerged list
            // and has to be taken out there; if it does not, the merge simply adds nothing.
            waiting->second.reset();
        }
        return;
    }
    // The binary search relies on the list being sorted by ActiveKey, which in-place changes keep
    // because they never alter a key.
    auto const place =
        std::lower_bound(active.begin(), active.end(), key,
                         [this](Alert const& listed, ActiveKey const& sought) { return activeKeyOf(listed) < sought; });
    bool const listed = place != active.end() && place->id == alert.id;
    if (belongs && listed) {
        // Its place stays: changed where it stands.
        *place = alert;
    } else if (belongs) {
        activeChanges.emplace(key, alert);
    } else if (listed) {
        activeChanges.emplace(key, std::nullopt);
    }
}

void AlertEventPublisher::beginBatch() {
    batch = true;
    waiting.clear();
    waitingAlertBytes = 0;
    activeListChanged = false;
    typesChanged.clear();
}

// The queues are moved to locals and the batch ended before anything is sent, so a report made by
// a receiver during the sending goes out directly and cannot disturb the loop.
void AlertEventPublisher::flush(bool durable) {
    batch = false;
    auto reports = std::move(waiting);
    waiting.clear();
    waitingAlertBytes = 0;
    auto const listChanged = std::exchange(activeListChanged, false);
    auto const types = std::exchange(typesChanged, {});
    // Only the reports are dropped here; changes already tracked in the active list stay until
    // rebuildActiveList.
    if (!durable) return;
    if (reports.empty() && !listChanged && types.empty()) return;
    auto const updates = broker->getAlertUpdateHandler();
    auto const tags = broker->getTagService();
    for (auto const& report : reports) {
        if (auto const* update = std::get_if<AlertUpdate>(&report)) {
            updates->onAlertUpdated(*update);
        } else {
            auto const& write = std::get<TagWrite>(report);
            tags->writeTag(write.tagId, write.value, write.index, std::nullopt);
        }
    }
    if (listChanged) publishActiveAlerts();
    for (auto const type : types) systemVariables->checkSystemVariable(type);
}

}  // namespace OstrelIot::AlertNotifier
