#include "AlertEventPublisher.hpp"

#include "AlertHelper.hpp"

#include "ostrel/broker/IAlertUpdateHandler.hpp"
#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/broker/ITagService.hpp"

#include <algorithm>

namespace OstrelIot::AlertNotifier {

AlertEventPublisher::AlertEventPublisher(std::shared_ptr<IBroker> broker,
                                         std::shared_ptr<CurrentAlertsStore> currentAlerts,
                                         std::shared_ptr<IAlertSystemVariablesHandler> systemVariables)
    : broker(std::move(broker)), currentAlerts(std::move(currentAlerts)), systemVariables(std::move(systemVariables)) {}

void AlertEventPublisher::alertUpdated(Alert const& alert, std::int32_t kind) {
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

void AlertEventPublisher::publishActiveAlerts() { broker->getAlertUpdateHandler()->onActiveAlertsUpdated(active); }

void AlertEventPublisher::rebuildActiveList() {
    active.clear();
    for (auto const& alert : currentAlerts->getActiveAlerts()) active.push_back(*alert);
}

void AlertEventPublisher::trackActive(Alert const& alert) {
    auto const& definitions = currentAlerts->getAlertDefinitions();
    auto const definition = definitions.find(alert.definitionNumber);
    // An alert of no definition is in no active list; the definitions
    // change only with a rebuild.
    if (definition == definitions.end()) return;
    auto const rankOf = [&definitions](Alert const& of) {
        return CurrentAlertsStore::alertTypeOrder(definitions.at(of.definitionNumber).messageType);
    };
    auto const rank = rankOf(alert);
    // An alert's definition and creation time never change: its place is
    // found with the same key before and after.
    auto const place =
        std::lower_bound(active.begin(), active.end(), alert, [&](Alert const& listed, Alert const& sought) {
            auto const listedRank = rankOf(listed);
            if (listedRank != rank) return listedRank < rank;
            if (listed.creationTime != sought.creationTime) return listed.creationTime > sought.creationTime;
            return listed.id < sought.id;
        });
    bool const listed = place != active.end() && place->id == alert.id;
    bool const belongs = definition->second.messageBox && AlertHelper::ACTIVE_STATES.contains(alert.state) &&
                         currentAlerts->getAlertByAlertId(alert.definitionNumber, alert.id) != nullptr;
    if (belongs && listed) {
        *place = alert;
    } else if (belongs) {
        active.insert(place, alert);
    } else if (listed) {
        active.erase(place);
    }
}

void AlertEventPublisher::beginBatch() {
    batch = true;
    waiting.clear();
    waitingAlertBytes = 0;
    activeListChanged = false;
    typesChanged.clear();
}

void AlertEventPublisher::flush(bool durable) {
    batch = false;
    auto reports = std::move(waiting);
    waiting.clear();
    waitingAlertBytes = 0;
    auto const listChanged = std::exchange(activeListChanged, false);
    auto const types = std::exchange(typesChanged, {});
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
