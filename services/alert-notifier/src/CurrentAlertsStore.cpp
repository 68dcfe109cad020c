#include "CurrentAlertsStore.hpp"

#include "AlertHelper.hpp"

#include "ostrel/core/TagHelper.hpp"

#include <algorithm>

namespace OstrelIot::AlertNotifier {

void CurrentAlertsStore::clear() {
    currentAlerts.clear();
    activeAlertDefinitions.clear();
    alertDefinitions.clear();
    dependentAlertParameterAlerts.clear();
    dependentAcknowledgementAlerts.clear();
    dependentDisableAlerts.clear();
    dependentTags.clear();
}

namespace {
void addDependent(CurrentAlertsStore::DependentAlerts& dependents, std::string const& element, std::uint64_t number) {
    auto& numbers = dependents[element];
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
}
}  // namespace

void CurrentAlertsStore::setAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    clear();
    for (auto const& definition : definitions) {
        alertDefinitions.insert_or_assign(definition.number, definition);
        activeAlertDefinitions.insert(definition.number);
        for (auto const& parameter : definition.triggerParameters) {
            if (parameter.kind == 0) addDependent(dependentAlertParameterAlerts, parameter.tagId, definition.number);
        }
        if (definition.acknowledgementTag) {
            addDependent(dependentAcknowledgementAlerts, *definition.acknowledgementTag, definition.number);
        }
        if (definition.disableMessageTriggering) {
            addDependent(dependentDisableAlerts, *definition.disableMessageTriggering, definition.number);
        }
    }
    for (auto const* dependents :
         {&dependentAlertParameterAlerts, &dependentAcknowledgementAlerts, &dependentDisableAlerts}) {
        for (auto const& [element, numbers] : *dependents) {
            if (auto const tagId = TagHelper::elementTagId(element)) dependentTags.emplace(*tagId);
        }
    }
}

void CurrentAlertsStore::addAlert(AlertPtr alert) {
    auto const definitionNumber = alert->definitionNumber;
    auto const id = alert->id;
    currentAlerts[definitionNumber].insert_or_assign(id, std::move(alert));
}

void CurrentAlertsStore::removeAlert(std::uint64_t definitionNumber, std::uint64_t alertId) {
    auto const alerts = currentAlerts.find(definitionNumber);
    if (alerts == currentAlerts.end()) return;
    alerts->second.erase(alertId);
    if (alerts->second.empty()) currentAlerts.erase(alerts);
}

CurrentAlertsStore::AlertPtr CurrentAlertsStore::getAlertByAlertId(std::uint64_t definitionNumber,
                                                                   std::uint64_t alertId) const {
    if (!alertDefinitions.contains(definitionNumber)) return nullptr;
    auto const alerts = currentAlerts.find(definitionNumber);
    if (alerts == currentAlerts.end()) return nullptr;
    auto const alert = alerts->second.find(alertId);
    return alert == alerts->second.end() ? nullptr : alert->second;
}

std::unordered_set<CurrentAlertsStore::AlertPtr> CurrentAlertsStore::getAlertsByAlertDefinitionId(
    std::uint64_t definitionNumber) const {
    std::unordered_set<AlertPtr> result;
    auto const alerts = currentAlerts.find(definitionNumber);
    if (alerts == currentAlerts.end()) return result;
    for (auto const& [id, alert] : alerts->second) result.insert(alert);
    return result;
}

std::vector<CurrentAlertsStore::AlertPtr> CurrentAlertsStore::getAlertsByFilter(
    std::function<bool(AlertPtr const&)> const& filter) const {
    std::vector<AlertPtr> result;
    for (auto const& [number, alerts] : currentAlerts) {
        for (auto const& [id, alert] : alerts) {
            if (filter(alert)) result.push_back(alert);
        }
    }
    return result;
}

std::vector<CurrentAlertsStore::AlertPtr> CurrentAlertsStore::getActiveAlerts() const {
    // A disabled definition's alerts still wait for the operator: only the
    // message box and the state decide.
    auto result = getAlertsByFilter([this](AlertPtr const& alert) {
        auto const definition = alertDefinitions.find(alert->definitionNumber);
        return definition != alertDefinitions.end() && definition->second.messageBox &&
               AlertHelper::ACTIVE_STATES.contains(alert->state);
    });
    std::sort(result.begin(), result.end(),
              [this](AlertPtr const& a, AlertPtr const& b) { return sortByTypeAndTime(*a, *b); });
    return result;
}

std::vector<CurrentAlertsStore::AlertPtr> CurrentAlertsStore::getAllCurrentAlerts() {
    auto result = getAlertsByFilter([](AlertPtr const&) { return true; });
    std::sort(result.begin(), result.end(), [](AlertPtr const& a, AlertPtr const& b) { return sortByTime(*a, *b); });
    return result;
}

CurrentAlertsStore::AlertPtr CurrentAlertsStore::getNewestActiveOrAcknowledgementRequiredAlert(
    std::uint32_t definitionNumber) {
    auto const alerts = currentAlerts.find(definitionNumber);
    if (alerts == currentAlerts.end()) return nullptr;
    AlertPtr newest;
    for (auto const& [id, alert] : alerts->second) {
        if (!AlertHelper::ACTIVE_STATES.contains(alert->state)) continue;
        if (!newest || alert->creationTime > newest->creationTime) newest = alert;
    }
    return newest;
}

bool CurrentAlertsStore::filterByAlertType(Alert const& alert, AlertType type) const {
    auto const definition = alertDefinitions.find(alert.definitionNumber);
    return definition != alertDefinitions.end() && definition->second.messageType == type;
}

bool CurrentAlertsStore::sortByTypeAndTime(Alert const& a, Alert const& b) const {
    auto const rankA = alertTypeOrder(alertDefinitions.at(a.definitionNumber).messageType);
    auto const rankB = alertTypeOrder(alertDefinitions.at(b.definitionNumber).messageType);
    if (rankA != rankB) return rankA < rankB;
    return a.creationTime > b.creationTime;
}

bool CurrentAlertsStore::sortByTime(Alert const& a, Alert const& b) { return a.creationTime > b.creationTime; }

int CurrentAlertsStore::alertTypeOrder(AlertType type) {
    switch (type) {
        case AlertType::Alert: return 0;
        case AlertType::Warning: return 1;
        case AlertType::Info: return 2;
        default: return 3;
    }
}

}  // namespace OstrelIot::AlertNotifier
