#include "AlertTagUpdateHandler.hpp"

#include "AlertHelper.hpp"
#include "Triggers.hpp"

#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/TagHelper.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace OstrelIot::AlertNotifier {

namespace {

constexpr std::int32_t CREATED = 1;

TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

}  // namespace

AlertTagUpdateHandler::AlertTagUpdateHandler(std::shared_ptr<AlertEventPublisher> publisher,
                                             std::unique_ptr<CurrentValueStore> values,
                                             std::shared_ptr<CurrentAlertsStore> currentAlerts,
                                             std::shared_ptr<IAlertDAO> alertDao,
                                             std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler,
                                             std::shared_ptr<TextTagValueStore> textValues,
                                             std::shared_ptr<WaitingAlertBounds> waitingBounds)
    : publisher(std::move(publisher)),
      values(std::move(values)),
      currentAlerts(std::move(currentAlerts)),
      alertDao(std::move(alertDao)),
      stateChangeHandler(std::move(stateChangeHandler)),
      textValues(std::move(textValues)),
      waitingBounds(std::move(waitingBounds)) {}

void AlertTagUpdateHandler::definitionsChanged() {
    values->layOutInputs(currentAlerts->getEvaluationRecords());
    std::erase_if(holding, [this](std::uint64_t number) { return !currentAlerts->slotOf(number); });
    holdingBefore.clear();
}

void AlertTagUpdateHandler::beginBatch() { holdingBefore.clear(); }

// The alerts the batch raised are not in the log and the store is read back
// without them: a trigger they marked as holding would otherwise keep the
// next evaluation from raising the alert again.
void AlertTagUpdateHandler::batchLost() {
    for (auto const& [number, held] : holdingBefore) {
        if (held) {
            holding.insert(number);
        } else {
            holding.erase(number);
        }
    }
    holdingBefore.clear();
}

void AlertTagUpdateHandler::setHolding(std::uint64_t definitionNumber, bool holds) {
    if (holding.contains(definitionNumber) == holds) return;
    holdingBefore.try_emplace(definitionNumber, !holds);
    if (holds) {
        holding.insert(definitionNumber);
    } else {
        holding.erase(definitionNumber);
    }
}

void AlertTagUpdateHandler::checkNewAlertUpdate(TriggerInput const& input, TagFieldValue const& value) {
    auto const& record = currentAlerts->getEvaluationRecord(input.slot);
    auto& inputs = values->inputsOf(input.slot);
    if (!inputs.store(input.input, value) &&
        (toEvaluateAgain.empty() || !toEvaluateAgain.contains(record.definition->number))) {
        return;
    }
    // Evaluated with one input missing, a trigger that compares two tags
    // would raise an alert at every start (the snapshot delivers its inputs
    // one by one) and end it at the next; an input in an error state holds a
    // stand-in (0, false) that would raise or end alerts the device never
    // reported.
    if (!inputs.allGood()) return;
    evaluate(record, inputs);
}

void AlertTagUpdateHandler::evaluate(EvaluationRecord const& record, CurrentValueStore::InputValues const& inputs) {
    auto const& definition = *record.definition;
    if (!toEvaluateAgain.empty()) toEvaluateAgain.erase(definition.number);
    if (!toRetry.empty()) toRetry.erase(definition.number);
    if (!isNewAlertRequired(definition)) {
        handleExistingAlerts(record, inputs);
        return;
    }
    if (holding.contains(definition.number)) {
        if (AlertNotifier::evaluate(record, inputs, true)) return;
        setHolding(definition.number, false);
    }
    handleNewAlert(record, inputs);
}

void AlertTagUpdateHandler::evaluateAgain(std::uint64_t definitionNumber) {
    toEvaluateAgain.insert(definitionNumber);
    toRetry.insert(definitionNumber);
}

std::vector<std::uint64_t> AlertTagUpdateHandler::retryEvaluations() {
    std::vector<std::uint64_t> evaluated;
    auto const due = std::exchange(toRetry, {});
    for (auto const number : due) {
        auto const slot = currentAlerts->slotOf(number);
        // A definition that is gone, or whose inputs are not all good, is
        // decided by its inputs' next values.
        if (!slot || !values->inputsOf(*slot).allGood()) continue;
        evaluated.push_back(number);
        evaluate(currentAlerts->getEvaluationRecord(*slot), values->inputsOf(*slot));
    }
    return evaluated;
}

bool AlertTagUpdateHandler::isNewAlertRequired(AlertDefinition const& definition) const {
    auto const* alerts = currentAlerts->findAlertsOfDefinition(definition.number);
    if (alerts == nullptr) return true;
    return std::none_of(alerts->begin(), alerts->end(), [](auto const& entry) {
        return AlertHelper::NO_NEW_ALERT_STATES.contains(entry.second->state);
    });
}

void AlertTagUpdateHandler::handleNewAlert(EvaluationRecord const& record,
                                           CurrentValueStore::InputValues const& inputs) {
    if (!record.enabled) return;
    if (AlertNotifier::evaluate(record, inputs, false)) createNewAlert(*record.definition);
}

void AlertTagUpdateHandler::createNewAlert(AlertDefinition const& definition) {
    try {
        DynamicTexts dynamicTexts;
        if (auto const keys = textValues->neededTagNames.find(definition.number);
            keys != textValues->neededTagNames.end()) {
            for (auto const& key : keys->second) {
                auto const value = textValues->tagValues.find(key);
                dynamicTexts.emplace(key, value == textValues->tagValues.end() ? TagValue{} : value->second);
            }
        }
        // The newest input may be older than the definition's version in
        // the log (a value the tag held before the definitions were taken),
        // or than its last alert (a controller's clock going back): the log
        // reads an alert back only with the version valid at its creation,
        // and a definition's alerts follow each other in time.
        auto creationTime = values->getAlertTime(definition);
        if (auto const earliest = alertDao->earliestCreationTime(definition.number)) {
            creationTime = std::max(creationTime, *earliest);
        }
        auto alert = std::make_shared<Alert>();
        alert->definitionNumber = definition.number;
        alert->creationTime = creationTime;
        alert->texts = definition.texts;
        alert->alertType = definition.messageType;
        alert->group1 = definition.groups[0];
        alert->group2 = definition.groups[1];
        alert->group3 = definition.groups[2];
        alert->group4 = definition.groups[3];
        TextTagValueStore::formatTexts(*alert, dynamicTexts, textValues->decimalCounts);
        // The room is made first: the ended alerts' reports go out before
        // the new one's, and the new one is never among them.
        waitingBounds->makeRoomFor(definition.number, alertHeldBytes(*alert), now());
        alert->id = alertDao->createAlert(definition.number, creationTime, dynamicTexts);
        currentAlerts->addAlert(alert);
        setHolding(definition.number, true);
        handleMessageDisplayTag(definition);
        publisher->alertUpdated(*alert, CREATED);
        publisher->activeAlertsChanged();
        publisher->systemVariablesChanged(definition.messageType);
    } catch (std::runtime_error const& error) {
        spdlog::error("alert-notifier: Couldn't create new alert for definition {}: Error: {}", definition.number,
                      error.what());
        evaluateAgain(definition.number);
    }
}

void AlertTagUpdateHandler::handleMessageDisplayTag(AlertDefinition const& definition) {
    if (!definition.messageDisplayTag) return;
    auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(*definition.messageDisplayTag);
    publisher->writeTag(tagId, TagValue(true), index);
}

void AlertTagUpdateHandler::handleExistingAlerts(EvaluationRecord const& record,
                                                 CurrentValueStore::InputValues const& inputs) {
    auto const& definition = *record.definition;
    if (currentAlerts->findAlertsOfDefinition(definition.number) == nullptr) return;
    // One evaluation serves every alert of the definition: the trigger
    // keeps no state and the values do not change in between. With the
    // hysteresis flag: the alert has come, so the limit it goes at counts.
    if (AlertNotifier::evaluate(record, inputs, true)) return;
    setHolding(definition.number, false);
    // A copy: ending an alert changes the store.
    auto const alerts = currentAlerts->getAlertsByAlertDefinitionId(definition.number);
    std::vector<std::uint64_t> ended;
    for (auto const& alert : alerts) {
        // The ones that went earlier wait for the operator alone: up to a
        // hundred a definition, each a write to the log that changes nothing.
        if (alert->goneTime) continue;
        setAlertGone(definition, *alert);
        if (alert->state == AlertState::Ended) ended.push_back(alert->id);
    }
    for (auto const id : ended) {
        currentAlerts->removeAlert(definition.number, id);
        publisher->systemVariablesChanged(definition.messageType);
    }
}

void AlertTagUpdateHandler::setAlertGone(AlertDefinition const& definition, Alert& alert) {
    try {
        // Never before the alert came, whose time may have been moved to
        // its definition's version.
        auto const time = std::max(values->getAlertTime(definition), alert.creationTime);
        if (!alertDao->markGone(alert.id, time)) return;
        alert.goneTime = time;
        stateChangeHandler->handleNewAlertState(alert, &definition, AlertAction::TriggerOrGone);
    } catch (std::runtime_error const& error) {
        spdlog::error("alert-notifier: Couldn't set gone time for alert {}: Error: {}", alert.id, error.what());
        evaluateAgain(definition.number);
    }
}

}  // namespace OstrelIot::AlertNotifier
