/*
 * Keeps the definitions as a flat table of evaluation records, and the alerts in three indexes
 * that have to change together: by definition and id, by age, and by age per message type.
 * setAlertDefinitionList() empties all of it and rebuilds the table, the slots and the dependents;
 * from then on addAlert() and removeAlert() keep the indexes and the byte total in step through
 * forget(). Definitions have to be set before their alerts are added, or those alerts miss the
 * index per type.
 */
#include "CurrentAlertsStore.hpp"

#include "AlertHelper.hpp"
#include "Triggers.hpp"

#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/TagHelper.hpp"

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::AlertNotifier {

void CurrentAlertsStore::clearAlerts() {
    currentAlerts.clear();
    byAge.clear();
    byTypeAndAge.clear();
    // The total covers exactly the entries of byAge, so it is reset whenever they are dropped
    // together.
    heldAlertBytes = 0;
}

void CurrentAlertsStore::clear() {
    clearAlerts();
    // The records hold plain pointers into the list and must not outlive the store's hold on it.
    evaluationRecords.clear();
    definitionList.reset();
    slots.clear();
    dependents.clear();
    dependentTags.clear();
}

namespace {

template <typename T>
void addOnce(std::vector<T>& list, T const& entry) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

// Parameters (tag A, constant 5, tag A) give inputTagIds {A}, parameterInputs {0, NO_INPUT, 0} and
// constants {empty, 5, empty}. The record keeps the address of the definition, so a temporary must
// not be passed.
EvaluationRecord makeRecord(AlertDefinition const& definition) {
    EvaluationRecord record;
    record.definition = &definition;
    record.trigger = &TriggerFactory::get(definition.triggerType);
    auto const& parameters = definition.triggerParameters;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        auto const& parameter = parameters[i];
        if (parameter.kind != 0) {
            // A constant that is not a number leaves both its entries empty: no value in constants
            // and NO_INPUT in parameterInputs.
            if (i < EvaluationRecord::READ_PARAMETERS && parameter.kind == 1 && parameter.value.isNumber()) {
                record.constants[i] = std::get<double>(parameter.value.value);
            }
            continue;
        }
        auto& ids = record.inputTagIds;
        auto const found = std::find(ids.begin(), ids.end(), parameter.tagId);
        // One of the first three parameters names one of the first three
        // inputs, so its number fits.
        if (i < EvaluationRecord::READ_PARAMETERS) {
            // For a tag not seen before, found is the end, so the distance is the current size:
            // the very index the push_back below gives it. It has to be taken before that
            // push_back, which may invalidate the iterators.
            record.parameterInputs[i] = static_cast<std::uint8_t>(found - ids.begin());
        }
        // Tags of parameters past the third are added as well: they become trigger inputs though
        // parameterInputs has no place for them.
        if (found == ids.end()) ids.push_back(parameter.tagId);
    }
    return record;
}

}  // namespace

void CurrentAlertsStore::setAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    setAlertDefinitionList(std::make_shared<std::vector<AlertDefinition> const>(definitions));
}

void CurrentAlertsStore::setAlertDefinitionList(DefinitionList definitions) {
    // The list came by value, so handing the store its own list survives this clear. A null list
    // leaves the store empty.
    clear();
    if (!definitions) return;
    definitionList = std::move(definitions);
    auto const& list = *definitionList;
    // A repeated number: the last definition counts, in the place of the
    // first. The slots give the place first, then the last definition.
    std::vector<std::size_t> lastOfSlot;
    // Numbers 7, 9, 7 give slots {7: 0, 9: 1} and lastOfSlot {2, 1}: slot 0 is built from the
    // third definition, slot 1 from the second.
    for (std::size_t at = 0; at < list.size(); ++at) {
        auto const [slot, first] = slots.try_emplace(list[at].number, static_cast<std::uint32_t>(lastOfSlot.size()));
        if (first) {
            lastOfSlot.push_back(at);
        } else {
            lastOfSlot[slot->second] = at;
        }
    }
    evaluationRecords.reserve(lastOfSlot.size());
    for (auto const at : lastOfSlot) {
        auto const& definition = list[at];
        auto const number = definition.number;
        // Matches the slot handed out above, because both loops count the distinct numbers in the
        // same order.
        auto const slot = static_cast<std::uint32_t>(evaluationRecords.size());
        evaluationRecords.push_back(makeRecord(definition));
        auto const& ids = evaluationRecords.back().inputTagIds;
        // The slot is new and a record names each tag once: no pair comes
        // twice, and a search through the element's list (thousands of
        // definitions may read one tag) would cost their number squared.
        for (std::size_t input = 0; input < ids.size(); ++input) {
            dependents[ids[input]].triggerInputs.push_back(TriggerInput{slot, static_cast<std::uint32_t>(input)});
        }
        if (definition.acknowledgementTag) addOnce(dependents[*definition.acknowledgementTag].acknowledgements, number);
        if (definition.disableMessageTriggering)
            addOnce(dependents[*definition.disableMessageTriggering].disables, number);
    }
    for (auto const& [element, dependent] : dependents) {
        // Several elements of one tag collapse into one entry; an element id that yields no tag id
        // is left out.
        if (auto const tagId = TagHelper::elementTagId(element)) dependentTags.emplace(*tagId);
    }
}

AlertDefinition const* CurrentAlertsStore::findDefinition(std::uint64_t number) const {
    auto const slot = slots.find(number);
    // The pointer leads into the shared list: it lasts past the next clear() only while someone
    // else holds that list.
    return slot == slots.end() ? nullptr : evaluationRecords[slot->second].definition;
}

std::optional<std::uint32_t> CurrentAlertsStore::slotOf(std::uint64_t number) const {
    auto const slot = slots.find(number);
    if (slot == slots.end()) return std::nullopt;
    return slot->second;
}

bool CurrentAlertsStore::isAlertDefinitionActive(std::uint64_t number) const {
    auto const slot = slotOf(number);
    // An unknown number reads the same as a disabled definition.
    return slot && evaluationRecords[*slot].enabled;
}

void CurrentAlertsStore::setEnabled(std::uint64_t number, bool enabled) {
    // The flag lives in the record because the definitions are shared and constant.
    if (auto const slot = slotOf(number)) evaluationRecords[*slot].enabled = enabled;
}

CurrentAlertsStore::AgeKey CurrentAlertsStore::ageOf(Alert const& alert) {
    // The id separates alerts created at the same time: (1000, 4) is older than (1000, 5).
    return {alert.creationTime.time_since_epoch().count(), alert.id};
}

// Finds the entry by creation time and id, so callers that change a stored alert in place must
// leave these two alone; otherwise its entry is not found and stays in the indexes and the total.
void CurrentAlertsStore::forget(Alert const& alert) {
    auto const key = ageOf(alert);
    auto const held = byAge.find(key);
    if (held == byAge.end()) return;
    // Takes off the size noted at storing, not a fresh count: the alert may have grown or shrunk
    // since, and the total would drift.
    heldAlertBytes -= held->second.bytes;
    byAge.erase(held);
    // At most one type holds the key, so the walk stops at the first hit, which also avoids
    // stepping on from an erased iterator.
    for (auto type = byTypeAndAge.begin(); type != byTypeAndAge.end(); ++type) {
        if (type->second.erase(key) == 0) continue;
        if (type->second.empty()) byTypeAndAge.erase(type);
        break;
    }
}

void CurrentAlertsStore::addAlert(AlertPtr alert) {
    auto& alerts = currentAlerts[alert->definitionNumber];
    // A replacement may have another creation time or size, so the old entry goes by its own key
    // before the new one is added.
    if (auto const stored = alerts.find(alert->id); stored != alerts.end()) forget(*stored->second);
    auto const key = ageOf(*alert);
    auto const bytes = alertHeldBytes(*alert);
    heldAlertBytes += bytes;
    // An alert of an unknown definition is stored and counted overall, but appears under no type.
    if (auto const* definition = findDefinition(alert->definitionNumber)) {
        byTypeAndAge[definition->messageType].insert(key);
    }
    byAge.insert_or_assign(key, Held{alert, bytes});
    auto const id = alert->id;
    alerts.insert_or_assign(id, std::move(alert));
}

void CurrentAlertsStore::removeAlert(std::uint64_t definitionNumber, std::uint64_t alertId) {
    auto const alerts = currentAlerts.find(definitionNumber);
    if (alerts == currentAlerts.end()) return;
    auto const alert = alerts->second.find(alertId);
    if (alert == alerts->second.end()) return;
    // Comes before the erase, since it reads the alert through the iterator that the erase
    // invalidates.
    forget(*alert->second);
    alerts->second.erase(alert);
    // The emptied map goes too, so findAlertsOfDefinition() answers null instead of an empty map.
    if (alerts->second.empty()) currentAlerts.erase(alerts);
}

CurrentAlertsStore::AlertPtr CurrentAlertsStore::newestAlert(std::optional<AlertType> type) const {
    if (!type) return byAge.empty() ? nullptr : byAge.rbegin()->second.alert;
    auto const ofType = byTypeAndAge.find(*type);
    if (ofType == byTypeAndAge.end() || ofType->second.empty()) return nullptr;
    // Each key of a type is also in byAge, since addAlert() and forget() change both; at() would
    // throw if they ever differed.
    return byAge.at(*ofType->second.rbegin()).alert;
}

std::size_t CurrentAlertsStore::alertCount(std::optional<AlertType> type) const {
    if (!type) return byAge.size();
    auto const ofType = byTypeAndAge.find(*type);
    return ofType == byTypeAndAge.end() ? 0 : ofType->second.size();
}

std::size_t CurrentAlertsStore::alertCountOf(std::uint64_t definitionNumber) const {
    auto const alerts = currentAlerts.find(definitionNumber);
    return alerts == currentAlerts.end() ? 0 : alerts->second.size();
}

// Across all definitions byAge is walked from the oldest, so the first match is the answer. The
// alerts of one definition have no order, so each is compared by age.
CurrentAlertsStore::AlertPtr CurrentAlertsStore::oldestGoneAlert(std::optional<std::uint64_t> definitionNumber) const {
    auto const gone = [](Alert const& alert) {
        return alert.state != AlertState::Ended && !AlertHelper::NO_NEW_ALERT_STATES.contains(alert.state);
    };
    if (!definitionNumber) {
        // Each definition has at most one alert whose trigger has not gone:
        // the walk passes at most that many.
        for (auto const& [key, held] : byAge) {
            if (gone(*held.alert)) return held.alert;
        }
        return nullptr;
    }
    auto const alerts = currentAlerts.find(*definitionNumber);
    if (alerts == currentAlerts.end()) return nullptr;
    AlertPtr oldest;
    for (auto const& [id, alert] : alerts->second) {
        if (gone(*alert) && (!oldest || ageOf(*alert) < ageOf(*oldest))) oldest = alert;
    }
    return oldest;
}

CurrentAlertsStore::AlertPtr CurrentAlertsStore::getAlertByAlertId(std::uint64_t definitionNumber,
                                                                   std::uint64_t alertId) const {
    // Alerts stored under a number without a definition are not handed out here.
    if (!slots.contains(definitionNumber)) return nullptr;
    auto const alerts = currentAlerts.find(definitionNumber);
    if (alerts == currentAlerts.end()) return nullptr;
    auto const alert = alerts->second.find(alertId);
    return alert == alerts->second.end() ? nullptr : alert->second;
}

// The result is a copy that shares the alerts, so a caller may add or remove alerts while walking
// it.
std::unordered_set<CurrentAlertsStore::AlertPtr> CurrentAlertsStore::getAlertsByAlertDefinitionId(
    std::uint64_t definitionNumber) const {
    std::unordered_set<AlertPtr> result;
    auto const alerts = currentAlerts.find(definitionNumber);
    if (alerts == currentAlerts.end()) return result;
    for (auto const& [id, alert] : alerts->second) result.insert(alert);
    return result;
}

std::unordered_map<std::uint64_t, CurrentAlertsStore::AlertPtr> const* CurrentAlertsStore::findAlertsOfDefinition(
    std::uint64_t definitionNumber) const {
    auto const alerts = currentAlerts.find(definitionNumber);
    return alerts == currentAlerts.end() ? nullptr : &alerts->second;
}

// The filter runs while the maps are being walked, so it must not add or remove alerts.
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
        auto const* definition = findDefinition(alert->definitionNumber);
        // Dropping alerts of unknown definitions here is also what keeps the sort below from
        // throwing.
        return definition != nullptr && definition->messageBox && AlertHelper::ACTIVE_STATES.contains(alert->state);
    });
    std::sort(result.begin(), result.end(),
              [this](AlertPtr const& a, AlertPtr const& b) { return sortByTypeAndTime(*a, *b); });
    return result;
}

std::vector<CurrentAlertsStore::AlertPtr> CurrentAlertsStore::getAllCurrentAlerts() {
    auto result = getAlertsByFilter([](AlertPtr const&) { return true; });
    // Ordered by time alone, because alerts of unknown definitions are included and have no type
    // to rank.
    std::sort(result.begin(), result.end(), [](AlertPtr const& a, AlertPtr const& b) { return sortByTime(*a, *b); });
    return result;
}

CurrentAlertsStore::AlertPtr CurrentAlertsStore::getNewestActiveOrAcknowledgementRequiredAlert(
    std::uint32_t definitionNumber) {
    auto const alerts = currentAlerts.find(definitionNumber);
    if (alerts == currentAlerts.end()) return nullptr;
    AlertPtr newest;
    for (auto const& [id, alert] : alerts->second) {
        // A newer alert outside the active states is passed over, so an older one still waiting
        // can be the result.
        if (!AlertHelper::ACTIVE_STATES.contains(alert->state)) continue;
        if (!newest || alert->creationTime > newest->creationTime) newest = alert;
    }
    return newest;
}

bool CurrentAlertsStore::filterByAlertType(Alert const& alert, AlertType type) const {
    auto const* definition = findDefinition(alert.definitionNumber);
    return definition != nullptr && definition->messageType == type;
}

// An Alert created at 100 and Warnings created at 500 and 900 sort as Alert 100, Warning 900,
// Warning 500. Equal rank and time give false both ways, as std::sort requires.
bool CurrentAlertsStore::sortByTypeAndTime(Alert const& a, Alert const& b) const {
    auto const rankOf = [this](Alert const& alert) {
        auto const* definition = findDefinition(alert.definitionNumber);
        if (definition == nullptr) throw std::out_of_range("alert of an unknown definition");
        return alertTypeOrder(definition->messageType);
    };
    auto const rankA = rankOf(a);
    auto const rankB = rankOf(b);
    if (rankA != rankB) return rankA < rankB;
    return a.creationTime > b.creationTime;
}

bool CurrentAlertsStore::sortByTime(Alert const& a, Alert const& b) { return a.creationTime > b.creationTime; }

// The ranks are spelled out so that the order shown does not depend on the enum's values.
int CurrentAlertsStore::alertTypeOrder(AlertType type) {
    switch (type) {
        case AlertType::Alert: return 0;
        case AlertType::Warning: return 1;
        case AlertType::Info: return 2;
        default: return 3;
    }
}

}  // namespace OstrelIot::AlertNotifier
