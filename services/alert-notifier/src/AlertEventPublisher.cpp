#include "AlertEventPublisher.hpp"

#include "ostrel/broker/IAlertUpdateHandler.hpp"
#include "ostrel/broker/ITagService.hpp"

namespace OstrelIot::AlertNotifier {

AlertEventPublisher::AlertEventPublisher(std::shared_ptr<IBroker> broker,
                                         std::shared_ptr<CurrentAlertsStore> currentAlerts,
                                         std::shared_ptr<IAlertSystemVariablesHandler> systemVariables)
    : broker(std::move(broker)), currentAlerts(std::move(currentAlerts)), systemVariables(std::move(systemVariables)) {}

void AlertEventPublisher::alertUpdated(Alert const& alert, std::int32_t kind) {
    if (batch) {
        waiting.emplace_back(AlertUpdate{alert, kind});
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
    std::vector<Alert> list;
    auto const active = currentAlerts->getActiveAlerts();
    list.reserve(active.size());
    for (auto const& alert : active) list.push_back(*alert);
    broker->getAlertUpdateHandler()->onActiveAlertsUpdated(list);
}

void AlertEventPublisher::beginBatch() {
    batch = true;
    waiting.clear();
    activeListChanged = false;
    typesChanged.clear();
}

void AlertEventPublisher::flush(bool durable) {
    batch = false;
    auto reports = std::move(waiting);
    waiting.clear();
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
