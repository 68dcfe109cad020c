#include "AlertNotifier.hpp"

#include "ostrel/broker/IAlertDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/IAlertUpdateHandler.hpp"
#include "ostrel/broker/IAlertsInitializedHandler.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/TagBatchesWaiting.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/sqlite/WalCheckpointer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace OstrelIot::AlertNotifier {

namespace {

constexpr unsigned long long DELETE_PERIOD_MS = 30'000;
// A change the alert log could not store (another program held its lock, a
// full disk) is tried again after this long: the input that caused it may
// not change again for hours.
constexpr unsigned long long RETRY_PERIOD_MS = 1'000;
constexpr char const* LOG_DEPTH_KEY = "Alert.LogDepth";
// A turn that deleted alerts may have left more behind: the next follows
// soon, with the tag batches and requests queued meanwhile between them.
constexpr unsigned long long NEXT_BATCH_MS = 100;
// The alerts of an old log ended by the system in one change: a few ms of
// the loop, with the tag batches and requests queued meanwhile between two.
constexpr std::size_t END_BATCH = 500;
constexpr char const* ALERT_LANGUAGE = "__Alert_Language";

TimePoint now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

// "name" followed by a separator and the decimal index, into a buffer that
// keeps its capacity from element to element.
void formKey(std::string& key, std::string const& name, char open, std::uint32_t index, char const* close) {
    key.assign(name);
    key.push_back(open);
    char digits[16];
    auto const end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    key.append(digits, end);
    key.append(close);
}

}  // namespace

AlertNotifier::AlertNotifier(AlertNotifierParts parts)
    : parts(std::move(parts)), snapshot(this->parts.serviceAsioHandler) {}

void AlertNotifier::setAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    setAlertDefinitionList(std::make_shared<std::vector<AlertDefinition> const>(definitions));
}

void AlertNotifier::setAlertDefinitionList(CurrentAlertsStore::DefinitionList list) {
    if (!list) list = std::make_shared<std::vector<AlertDefinition> const>();
    // A newer list takes the place of one waiting to be taken again.
    definitionsToRetry = nullptr;
    auto const kept = list;
    // The store holds the list; the others read it while it does.
    auto const& definitions = *list;
    try {
        auto const shown = displayedTags();
        parts.currentAlerts->setAlertDefinitionList(std::move(list));
        parts.updateHandler->definitionsChanged();
        namedTagsRead.reset();
        parts.textValues->setAlertDefinitions(definitions);
        takeDecimalCounts();
        parts.alertDao->updateAlertDefinitions(definitions);
        parts.broker->getAlertDefinitionUpdatedHandler()->alertDefinitionsUpdated(definitions);
        initCurrentAlertsFromDatabase();
        switchOffDisplaysLeftOn(shown);
        showDisplays();
        // The variables follow the alerts read back as well: a start would
        // otherwise show no alert until the next one comes or goes.
        parts.systemVariables->checkAllSystemVariables();
        currentAlertsKnown = true;
        // The texts and "__Alert_Language" name their tags by name, which
        // only the tag definitions turn into ids: an alert the replay raised
        // before them would keep empty values for good. At a start the list
        // is on its way (the tag cache has no tag before it either), and the
        // replay follows it.
        replayWaiting = !tagDefinitions;
        if (!replayWaiting) readCurrentTagValues();
        definitionsSet = true;
    } catch (std::exception const& error) {
        definitionsFailed(error, kept);
        return;
    }
    if (std::exchange(definitionTries, 0) > 0) {
        spdlog::info("alert-notifier: Took the alert definitions after the log refused them");
    }
    // Only now are the current alerts known and spared by the pass. It runs
    // without a retention period too: the log's bound in bytes holds always.
    if (!deleterRunning) {
        deleterRunning = true;
        deleteOldAlerts();
    }
}

std::set<std::string> AlertNotifier::displayedTags() const {
    std::set<std::string> tags;
    for (auto const& alert : parts.currentAlerts->getAllCurrentAlerts()) {
        auto const* definition = parts.currentAlerts->findDefinition(alert->definitionNumber);
        if (definition != nullptr && definition->messageDisplayTag) tags.insert(*definition->messageDisplayTag);
    }
    return tags;
}

// The alerts of a definition removed or of another version end with the
// new list, without a trigger or an operator to end them: a display they
// kept on goes off unless a current alert keeps it on.
void AlertNotifier::switchOffDisplaysLeftOn(std::set<std::string> shown) {
    for (auto const& tag : displayedTags()) shown.erase(tag);
    for (auto const& tag : shown) {
        try {
            auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(tag);
            parts.publisher->writeTag(tagId, TagValue(false), index);
        } catch (std::exception const& error) {
            spdlog::error("alert-notifier: Couldn't switch off the display tag {}: {}", quotedForLog(tag),
                          error.what());
        }
    }
}

// A display follows the alerts the log holds, not what its tag held: after
// a start or a project loaded anew the tag starts from its default while
// alerts still wait for the operator.
void AlertNotifier::showDisplays() {
    for (auto const& tag : displayedTags()) {
        try {
            auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(tag);
            parts.publisher->writeTag(tagId, TagValue(true), index);
        } catch (std::exception const& error) {
            spdlog::error("alert-notifier: Couldn't switch on the display tag {}: {}", quotedForLog(tag), error.what());
        }
    }
}

// Without its definitions the notifier raises nothing: a lock of the log
// for a moment at a start or a switch left the plant's alarms unseen and
// unlogged for the whole run. The list is taken again every second, one
// line said for the first failure and one when it is taken.
void AlertNotifier::definitionsFailed(std::exception const& error, CurrentAlertsStore::DefinitionList list) {
    if (definitionTries++ == 0) {
        spdlog::error("alert-notifier: Couldn't handle new alert definitions, tried again every second. Error: {}",
                      error.what());
    }
    replayWaiting = false;
    parts.currentAlerts->clear();
    parts.publisher->rebuildActiveList();
    currentAlertsKnown = false;
    if (!list) return;
    definitionsToRetry = std::move(list);
    auto const& loop = parts.serviceAsioHandler;
    if (definitionsRetryArmed || !loop || loop->stopped()) return;
    definitionsRetryArmed = true;
    loop->callInContextTimer(RETRY_PERIOD_MS, [this] { retryDefinitions(); });
}

void AlertNotifier::retryDefinitions() {
    definitionsRetryArmed = false;
    if (auto list = std::exchange(definitionsToRetry, nullptr)) setAlertDefinitionList(std::move(list));
}

void AlertNotifier::onTagsUpdated(TagUpdateBatch const& batch) {
    if (!batch) return;
    auto const bytes = TagBatchesWaiting::bytesOf(*batch);
    batchesInProgress.push_back(BatchInProgress{batch});
    batchesInProgressBytes += bytes;
    // Behind a batch whose evaluation goes on: its turn comes.
    if (batchesInProgress.size() > 1 && batchesInProgressBytes <= TagBatchesWaiting::MAX_HELD_BYTES) return;
    evaluateBatches();
}

void AlertNotifier::evaluateBatches() {
    auto const& loop = parts.serviceAsioHandler;
    // Past the bound in bytes the batches taken are finished in this turn,
    // and so they are without a loop (a core driven by hand), each part
    // committed on its own all the same.
    bool const yieldLoop = loop && batchesInProgressBytes <= TagBatchesWaiting::MAX_HELD_BYTES;
    while (!batchesInProgress.empty()) {
        auto& at = batchesInProgress.front();
        std::optional<std::chrono::steady_clock::time_point> turnEnd;
        if (yieldLoop) turnEnd = std::chrono::steady_clock::now() + parts.evaluationTurn;
        bool done = false;
        auto const work = [&] {
            // A batch whose evaluation threw is given up, as a whole one was.
            done = true;
            done = handleTagUpdates(at, turnEnd);
        };
        // Each part is committed on its own; one the log could not store
        // evaluates the batch's definitions again.
        if (!inOneBatch(work, "handle a tag update")) recoverFromLostBatch(*at.batch);
        armRetry();
        if (!done) {
            if (yieldLoop) break;
            continue;
        }
        batchesInProgressBytes -= TagBatchesWaiting::bytesOf(*at.batch);
        batchesInProgress.pop_front();
    }
    if (batchesInProgress.empty() || evaluationArmed) return;
    // A stopped loop drops the rest with the batches still waiting for it:
    // the next start evaluates the values the tags hold then.
    if (!loop || loop->stopped()) return;
    evaluationArmed = true;
    loop->callInContext([this] {
        evaluationArmed = false;
        evaluateBatches();
    });
}

void AlertNotifier::retryEvaluations() {
    retryArmed = false;
    if (!parts.updateHandler->hasRetriesDue()) return;
    std::vector<std::uint64_t> evaluated;
    auto const evaluate = [&] { evaluated = parts.updateHandler->retryEvaluations(); };
    if (!inOneBatch(evaluate, "evaluate alerts again")) {
        restoreCurrentAlerts();
        for (auto const number : evaluated) parts.updateHandler->evaluateAgain(number);
    }
    armRetry();
}

// The alerts the work raises or ends reach the database in one transaction,
// and their reports go out once it is committed; false when it was not.
template <class Work>
bool AlertNotifier::inOneBatch(Work const& work, char const* what) {
    parts.publisher->beginBatch();
    parts.alertDao->beginBatch();
    parts.updateHandler->beginBatch();
    try {
        work();
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: Couldn't {}. Error: {}", what, error.what());
    }
    bool durable = true;
    try {
        parts.alertDao->endBatch();
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: Couldn't store the alerts of a tag update. Error: {}", error.what());
        durable = false;
    }
    parts.publisher->flush(durable);
    parts.waitingBounds->reportPass(durable);
    if (!durable) parts.updateHandler->batchLost();
    return durable;
}

void AlertNotifier::armRetry() {
    auto const& loop = parts.serviceAsioHandler;
    if (retryArmed || !parts.updateHandler->hasRetriesDue() || !loop || loop->stopped()) return;
    retryArmed = true;
    loop->callInContextTimer(RETRY_PERIOD_MS, [this] { retryEvaluations(); });
}

void AlertNotifier::restoreCurrentAlerts() {
    parts.currentAlerts->clearAlerts();
    try {
        readCurrentAlertsFromDatabase(ReadBack::Store);
        endWaitingInLog();
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: Couldn't read the current alerts back. Error: {}", error.what());
        currentAlertsKnown = false;
    }
    parts.publisher->rebuildActiveList();
}

// The batch's changes are not in the database, but memory holds them: alerts
// whose ids SQLite hands out again, ends that did not happen. Memory goes
// back to what the database holds, and the definitions the batch evaluated
// are evaluated again at their next values or the next retry.
void AlertNotifier::recoverFromLostBatch(std::vector<TagUpdate> const& updates) {
    restoreCurrentAlerts();
    auto const& store = *parts.currentAlerts;
    auto const& dependents = store.getDependents();
    for (auto const& update : updates) {
        if (!store.hasDependentElements(update.id)) continue;
        for (auto const& element : update.values) {
            formKey(elementKey, update.id, '_', element.index, "");
            if (auto const dependent = dependents.find(elementKey); dependent != dependents.end()) {
                for (auto const input : dependent->second.triggerInputs) {
                    parts.updateHandler->evaluateAgain(store.getEvaluationRecord(input.slot).definition->number);
                }
            }
        }
    }
}

bool AlertNotifier::handleTagUpdates(BatchInProgress& at,
                                     std::optional<std::chrono::steady_clock::time_point> turnEnd) {
    auto const& updates = *at.batch;
    auto const& dependents = parts.currentAlerts->getDependents();
    auto& textValues = parts.textValues->tagValues;
    // At least one evaluation a turn, so that every turn moves on.
    bool evaluated = false;
    for (; at.update < updates.size(); ++at.update, at.element = 0, at.input = 0) {
        auto const& update = updates[at.update];
        if (!at.resumed) {
            if (update.values.size() == 1 && snapshot.stale(update, update.values.front())) continue;
            checkNewLanguageId(update);
            if (parts.textValues->neededNames.contains(update.name)) {
                for (auto const& element : update.values) {
                    if (snapshot.stale(update, element)) continue;
                    formKey(elementKey, update.name, '[', element.index, "]");
                    if (auto const value = textValues.find(elementKey); value != textValues.end()) {
                        TextTagValueStore::capture(value->second, element.value);
                    }
                }
            }
            if (!parts.currentAlerts->hasDependentElements(update.id)) continue;
        }
        for (; at.element < update.values.size(); ++at.element, at.input = 0) {
            auto const& element = update.values[at.element];
            bool const resumed = std::exchange(at.resumed, false);
            if (!resumed && snapshot.stale(update, element)) continue;
            formKey(elementKey, update.id, '_', element.index, "");
            // Looked up in every turn: new definitions may have come between.
            auto const dependent = dependents.find(elementKey);
            if (dependent == dependents.end()) continue;
            if (!resumed) {
                // One element may acknowledge, disable and feed a trigger at
                // once: the acknowledgement and the disable take effect
                // before the trigger is evaluated on the same value.
                for (auto const number : dependent->second.acknowledgements) {
                    checkForAcknowledgementTag(number, element.value);
                }
                for (auto const number : dependent->second.disables) checkForDisableTag(number, element.value);
            }
            auto const& inputs = dependent->second.triggerInputs;
            for (; at.input < inputs.size(); ++at.input) {
                if (evaluated && (parts.publisher->waitingBytes() >= parts.turnReportBytes ||
                                  (turnEnd && std::chrono::steady_clock::now() >= *turnEnd))) {
                    at.resumed = true;
                    return false;
                }
                evaluated = true;
                parts.updateHandler->checkNewAlertUpdate(inputs[at.input], element);
            }
        }
    }
    return true;
}

void AlertNotifier::checkNewLanguageId(TagUpdate const& update) {
    if (update.name != ALERT_LANGUAGE || update.values.size() != 1 || !update.values.front().value.isNumber()) {
        return;
    }
    auto const number = std::get<double>(update.values.front().value.value);
    std::uint32_t language = 0;
    if (number >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        language = std::numeric_limits<std::uint32_t>::max();
    } else if (number > 0) {
        language = static_cast<std::uint32_t>(std::trunc(number));
    }
    parts.currentValues->setCurrentLanguageId(language);
    parts.systemVariables->checkAllTextSystemVariables();
}

void AlertNotifier::checkForDisableTag(std::uint64_t number, TagValue const& value) {
    if (!value.isBool()) return;
    if (std::get<bool>(value.value)) {
        parts.currentAlerts->deactivateAlertDefinition(number);
    } else {
        parts.currentAlerts->activateAlertDefinition(number);
    }
}

void AlertNotifier::checkForAcknowledgementTag(std::uint64_t number, TagValue const& value) {
    if (!value.isBool() || !std::get<bool>(value.value)) return;
    // A request names a definition in 32 bits: the low bits of a larger
    // number would acknowledge another definition's alert.
    auto const definition = narrowNumber<std::uint32_t>(number);
    if (!definition.exact()) return;
    auto const alert = parts.currentAlerts->getNewestActiveOrAcknowledgementRequiredAlert(definition.held);
    if (!alert) return;
    acknowledge({AlertRequest{definition.held, static_cast<std::uint32_t>(alert->id)}}, std::nullopt);
}

AlertDefinition const* AlertNotifier::definitionOf(std::uint64_t number) const {
    return parts.currentAlerts->findDefinition(number);
}

// A key names an alert twice: by its definition's number and by its own id.
// A change is applied to the alert's row by its id and to the alert in
// memory by both, so a key whose number is not its alert's definition would
// change the row and leave the current alert as it was (an alert that never
// ends, and blocks every new alert of its definition). Such keys are refused
// whole; a key whose alert does not exist would change nothing, and is
// refused as well, so that the request's answer names it.
std::vector<AlertRequest> AlertNotifier::matchingKeys(std::vector<AlertRequest> const& requests, char const* change,
                                                      AlertKeyRefusals& refusals) const {
    std::vector<AlertRequest> matching;
    matching.reserve(requests.size());
    std::optional<AlertRequest> firstRefused;
    std::size_t refused = 0;
    for (auto const& request : requests) {
        if (!parts.currentAlerts->getAlertByAlertId(request.Number, request.Instance)) {
            auto const number = parts.alertDao->definitionNumberOf(request.Instance);
            if (!number) {
                refusals.add(request, "no such alert");
                continue;
            }
            if (*number != request.Number) {
                if (!firstRefused) firstRefused = request;
                ++refused;
                refusals.add(request, "its Number is not the definition of its Instance");
                continue;
            }
        }
        matching.push_back(request);
    }
    if (firstRefused) {
        // One line per request, however many keys it holds.
        spdlog::warn(
            "alert-notifier: Refused to {} {} alert(s) whose Number is not the definition of their Instance (first: "
            "Number {}, Instance {})",
            change, refused, firstRefused->Number, firstRefused->Instance);
    }
    return matching;
}

void AlertNotifier::acknowledge(std::vector<AlertRequest> const& keys, std::optional<std::string> const& comment,
                                IAlertService::Changed const& done) {
    answerOnceSynced(acknowledgeKeys(keys, comment), done);
}

// The changes are committed without a sync; the answer waits for the sync
// behind them on the log's own thread, while the loop goes on.
void AlertNotifier::answerOnceSynced(std::string refusal, IAlertService::Changed const& done) {
    if (!done) return;
    parts.alertDao->whenSynced(
        onLoopWhenSynced(parts.serviceAsioHandler, [done, refusal = std::move(refusal)](bool synced) {
            if (synced) {
                done(IAlertService::Outcome{refusal});
            } else {
                done(IAlertService::Outcome{"Couldn't store the change: the alert database could not be synced"});
            }
        }));
}

std::string AlertNotifier::acknowledgeKeys(std::vector<AlertRequest> const& keys,
                                           std::optional<std::string> const& comment) {
    if (comment && comment->size() > MAX_ALERT_COMMENT_BYTES) {
        if (auto const note = refusedComments.admit("comment")) {
            spdlog::warn("alert-notifier: Refused a comment of {} bytes for {} alert(s): at most {} bytes{}",
                         comment->size(), keys.size(), MAX_ALERT_COMMENT_BYTES, *note);
        }
        return fmt::format("Refused a comment of {} bytes: at most {} bytes", comment->size(), MAX_ALERT_COMMENT_BYTES);
    }
    // An empty comment is no comment: taken, it would acknowledge the alert
    // with its own time while a Comment alert still waits for the comment
    // that ends it, and an Acknowledgement alert would end without one.
    if (comment && comment->empty()) {
        if (auto const note = refusedComments.admit("empty comment")) {
            spdlog::warn("alert-notifier: Refused an empty comment for {} alert(s){}", keys.size(), *note);
        }
        return "Refused an empty comment";
    }
    char const* const change = comment ? "comment" : "acknowledge";
    AlertKeyRefusals refusals;
    try {
        auto const requests = matchingKeys(keys, change, refusals);
        if (requests.empty()) return refusals.text(change, keys.size());
        auto const time = now();
        auto const action = comment ? AlertAction::Comment : AlertAction::Acknowledgement;
        // The comment of an alert of the Comment kind is what ends it: it
        // stays, and a later one is refused. An alert of the Acknowledgement
        // kind ends with its acknowledgement, and its gone time is stored in
        // the same change: apart, a failure or a kill between the two left an
        // ended alert that no retention reached and no reaction could end.
        std::vector<std::uint64_t> keptComments;
        std::vector<std::uint64_t> endWhenAcknowledged;
        for (auto const& request : requests) {
            auto const* definition = definitionOf(request.Number);
            if (definition != nullptr && definition->activeState == ActiveType::Comment) {
                keptComments.push_back(request.Number);
            }
            if (definition != nullptr && definition->activeState == ActiveType::Acknowledgement) {
                endWhenAcknowledged.push_back(request.Number);
            }
        }
        auto entries = comment ? parts.alertDao->comment(requests, *comment, time, keptComments, endWhenAcknowledged)
                               : parts.alertDao->acknowledgeAlerts(requests, time, endWhenAcknowledged);
        // The database changes only what its rules allow: an acknowledgement
        // only an alert not acknowledged yet.
        std::unordered_set<std::uint64_t> changed;
        for (auto const& entry : entries) changed.insert(entry.first.id);
        for (auto const& request : requests) {
            if (!changed.contains(request.Instance)) {
                refusals.add(request, comment ? "already commented" : "already acknowledged");
            }
        }
        for (auto& [stored, values] : entries) {
            auto const definition = definitionOf(stored.definitionNumber);
            auto current = parts.currentAlerts->getAlertByAlertId(stored.definitionNumber, stored.id);
            if (!current) {
                TextTagValueStore::formatTexts(stored, values, parts.textValues->decimalCounts);
            }
            Alert& target = current ? *current : stored;
            target.comment = stored.comment;
            target.acknowledgeTime = stored.acknowledgeTime;
            // An alert this reaction ends has its gone time with it, so that
            // its one "ended" report carries it (a gone time set after the
            // report needed a second report of the same end).
            if (stored.goneTime) target.goneTime = stored.goneTime;
            parts.stateChangeHandler->handleNewAlertState(target, definition, action);
            if (current && target.state == AlertState::Ended) {
                auto const type = target.alertType;
                parts.currentAlerts->removeAlert(stored.definitionNumber, stored.id);
                parts.publisher->systemVariablesChanged(type);
            }
            if (definition) handleAcknowledgementStateTag(*definition);
        }
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: Couldn't acknowledge alerts. Error: {}", error.what());
        return fmt::format("Couldn't {} the alerts: {}", change, error.what());
    }
    return refusals.text(change, keys.size());
}

void AlertNotifier::handleAcknowledgementStateTag(AlertDefinition const& definition) {
    if (!definition.acknowledgementStateTag) return;
    auto const [tagId, index] = TagHelper::uniqueTagIdToTagId(*definition.acknowledgementStateTag);
    parts.publisher->writeTag(tagId, TagValue(true), index);
}

void AlertNotifier::setGone(std::vector<AlertRequest> const& keys, IAlertService::Changed const& done) {
    answerOnceSynced(setGoneKeys(keys), done);
}

std::string AlertNotifier::setGoneKeys(std::vector<AlertRequest> const& keys) {
    AlertKeyRefusals refusals;
    std::vector<AlertRequest> requests;
    try {
        requests = matchingKeys(keys, "reset", refusals);
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: Couldn't set gone time for alerts: Error: {}", error.what());
        return fmt::format("Couldn't reset the alerts: {}", error.what());
    }
    auto const time = now();
    for (auto const& request : requests) {
        try {
            auto entry = parts.alertDao->setGoneTime(request.Instance, time);
            if (!entry) {
                refusals.add(request, "already gone");
                continue;
            }
            auto const definition = definitionOf(request.Number);
            auto const current = parts.currentAlerts->getAlertByAlertId(request.Number, request.Instance);
            if (current) {
                current->goneTime = time;
                parts.stateChangeHandler->handleNewAlertState(*current, definition, AlertAction::TriggerOrGone);
            } else {
                auto& [alert, values] = *entry;
                alert.goneTime = time;
                TextTagValueStore::formatTexts(alert, values, parts.textValues->decimalCounts);
                parts.stateChangeHandler->handleNewAlertState(alert, definition, AlertAction::TriggerOrGone);
            }
            if (current && current->state == AlertState::Ended && definition) {
                parts.currentAlerts->removeAlert(current->definitionNumber, current->id);
                parts.publisher->systemVariablesChanged(definition->messageType);
            }
        } catch (std::exception const& error) {
            spdlog::error("alert-notifier: Couldn't set gone time for alert {}: Error: {}", request.Instance,
                          error.what());
            refusals.add(request, "its gone time could not be stored");
        }
    }
    return refusals.text("reset", keys.size());
}

std::vector<Alert> AlertNotifier::getActiveAlarms() const {
    std::vector<Alert> result;
    for (auto const& alert : parts.currentAlerts->getActiveAlerts()) result.push_back(*alert);
    return result;
}

std::vector<Alert> AlertNotifier::getAllCurrentAlarms() const {
    std::vector<Alert> result;
    for (auto const& alert : parts.currentAlerts->getAllCurrentAlerts()) result.push_back(*alert);
    return result;
}

std::vector<Alert> AlertNotifier::getAllAlarms() {
    if (!definitionsSet) return {};
    auto alerts = readCurrentAlertsFromDatabase(ReadBack::StoreAndList);
    currentAlertsRead();
    return alerts;
}

void AlertNotifier::checkIfAlertIsActive(Alert& alert) const {
    auto const* definition = parts.currentAlerts->findDefinition(alert.definitionNumber);
    if (definition == nullptr || alert.versionId != definition->runtimeId) {
        alert.state = AlertState::Ended;
    } else {
        alert.state = AlertStateChangeHandler::stateOf(alert, definition->activeState);
    }
    alert.versionId.clear();
}

OpenAlertKinds AlertNotifier::openAlertKinds() const {
    OpenAlertKinds kinds;
    for (auto const& record : parts.currentAlerts->getEvaluationRecords()) {
        auto const number = record.definition->number;
        switch (record.definition->activeState) {
            case ActiveType::NoAcknowledgement: kinds.untilGone.push_back(number); break;
            case ActiveType::AcknowledgementAndTrigger: kinds.untilAcknowledgedAndGone.push_back(number); break;
            case ActiveType::Acknowledgement: kinds.untilAcknowledged.push_back(number); break;
            case ActiveType::Comment: kinds.untilCommented.push_back(number); break;
            default: kinds.always.push_back(number); break;
        }
    }
    return kinds;
}

std::vector<Alert> AlertNotifier::readCurrentAlertsFromDatabase(ReadBack readBack, std::vector<std::size_t>* open) {
    std::vector<Alert> result;
    std::size_t openCount = 0;
    std::size_t endedBytes = 0;
    bool full = false;
    auto const& loop = parts.serviceAsioHandler;
    auto const& bounds = *parts.waitingBounds;
    WaitingAlertBounds::Walk waiting(bounds.getLimits());
    // The walk decides anew which alerts of the log end: one read again
    // meanwhile (a server asking for all alerts) is not ended twice.
    toAcknowledge.clear();
    toComment.clear();
    std::map<std::uint64_t, std::size_t> endedPerDefinition;
    auto const time = now();
    parts.alertDao->walkNewestFirst(openAlertKinds(), [&](AlertEntry& entry) {
        // The stop of the service waits for this thread: a walk through a
        // long log ends with it.
        if (loop && loop->stopped()) return AlertWalk::Stop;
        auto& [alert, values] = entry;
        TextTagValueStore::formatTexts(alert, values, parts.textValues->decimalCounts);
        checkIfAlertIsActive(alert);
        if (alert.state != AlertState::Ended && !waiting.keeps(alert)) {
            // Newer alerts of the definition took the room: this one ends
            // as it would have ended when they came.
            auto const* definition = parts.currentAlerts->findDefinition(alert.definitionNumber);
            bool const comment = definition != nullptr && definition->activeState == ActiveType::Comment;
            (comment ? toComment : toAcknowledge).push_back(alert.id);
            endAsSystem(alert, comment, time);
            ++endedPerDefinition[alert.definitionNumber];
        }
        if (alert.state != AlertState::Ended) {
            ++openCount;
            switch (readBack) {
                case ReadBack::Store:
                    parts.currentAlerts->addAlert(std::make_shared<Alert>(std::move(alert)));
                    return full ? AlertWalk::OpenOnly : AlertWalk::Every;
                case ReadBack::StoreAndList: parts.currentAlerts->addAlert(std::make_shared<Alert>(alert)); break;
                case ReadBack::ListThenStore: open->push_back(result.size()); break;
            }
        } else if (readBack == ReadBack::Store) {
            // Only the open alerts are wanted: the walk passes the others.
            full = true;
            return AlertWalk::OpenOnly;
        } else if (full || endedBytes + alertHeldBytes(alert) > parts.loadedEndedAlertBytes) {
            // The older ended alerts stay in the log alone; the walk goes
            // on through the alerts that may still be open.
            full = true;
            return AlertWalk::OpenOnly;
        } else {
            endedBytes += alertHeldBytes(alert);
        }
        result.push_back(std::move(alert));
        return full ? AlertWalk::OpenOnly : AlertWalk::Every;
    });
    spdlog::info("alert-notifier: Read {} alerts from database",
                 readBack == ReadBack::Store ? openCount : result.size());
    if (full && readBack != ReadBack::Store) {
        spdlog::info("alert-notifier: Older ended alerts stay in the database only: {} bytes of them are read",
                     parts.loadedEndedAlertBytes);
    }
    for (auto const& [number, count] : endedPerDefinition) parts.waitingBounds->noteEnded(number, count);
    parts.waitingBounds->reportPass();
    return result;
}

void AlertNotifier::currentAlertsRead() {
    parts.publisher->rebuildActiveList();
    endWaitingInLog();
}

void AlertNotifier::endWaitingInLog() {
    if (toAcknowledge.empty() && toComment.empty()) return;
    auto const& loop = parts.serviceAsioHandler;
    if (endingArmed) return;
    auto const writeBatch = [this] {
        auto const time = now();
        auto const take = [](std::vector<std::uint64_t>& from) {
            auto const count = std::min(from.size(), END_BATCH);
            std::vector<std::uint64_t> batch(from.end() - static_cast<std::ptrdiff_t>(count), from.end());
            from.resize(from.size() - count);
            return batch;
        };
        try {
            if (!toAcknowledge.empty()) {
                auto const batch = take(toAcknowledge);
                parts.alertDao->endWaiting(batch, std::nullopt, time);
            } else {
                auto const batch = take(toComment);
                parts.alertDao->endWaiting(batch, std::string(SYSTEM_END_COMMENT), time);
            }
        } catch (std::exception const& error) {
            // They stay open in the log; the next start ends them.
            spdlog::error("alert-notifier: Couldn't end the alerts that waited past the limits. Error: {}",
                          error.what());
            toAcknowledge.clear();
            toComment.clear();
        }
    };
    if (!loop) {
        // Without a loop (a core driven by hand) the ends are written at once.
        while (!toAcknowledge.empty() || !toComment.empty()) writeBatch();
        return;
    }
    if (loop->stopped()) return;
    endingArmed = true;
    loop->callInContext([this, writeBatch] {
        endingArmed = false;
        writeBatch();
        endWaitingInLog();
    });
}

void AlertNotifier::initCurrentAlertsFromDatabase() {
    std::vector<std::size_t> open;
    auto alerts = readCurrentAlertsFromDatabase(ReadBack::ListThenStore, &open);
    parts.broker->getAlertsInitializedHandler()->alertsInitialized(alerts);
    // The receivers keep what they need of the list: the alerts that have
    // not ended move from it into the store, so that each is held once
    // (32 MiB of alerts may wait), and the list goes.
    for (auto const at : open) parts.currentAlerts->addAlert(std::make_shared<Alert>(std::move(alerts[at])));
    alerts = {};
    currentAlertsRead();
}

template <class Visit>
void AlertNotifier::forEachGlobalTag(Visit const& visit) const {
    if (!tagDefinitions) return;
    // As the tag cache holds them: the first definition of an id counts,
    // and session-local tags have no global value to read.
    std::unordered_set<std::string_view> seen;
    seen.reserve(tagDefinitions->size());
    for (auto const& definition : *tagDefinitions) {
        if (!seen.insert(definition.id).second || definition.local) continue;
        visit(definition);
    }
}

std::map<std::string, std::string> AlertNotifier::namedTagIds() const {
    std::map<std::string, std::string> named;
    auto const& textNames = parts.textValues->neededNames;
    forEachGlobalTag([&](TagDefinition const& definition) {
        if (definition.name == ALERT_LANGUAGE || textNames.contains(definition.name)) {
            named.try_emplace(definition.name, definition.id);
        }
    });
    return named;
}

void AlertNotifier::takeDecimalCounts() {
    auto& counts = parts.textValues->decimalCounts;
    counts.clear();
    auto const& textNames = parts.textValues->neededNames;
    std::unordered_set<std::string_view> named;
    forEachGlobalTag([&](TagDefinition const& definition) {
        if (!textNames.contains(definition.name) || !named.insert(definition.name).second) return;
        if (definition.type == TagType::Numeric && definition.numericValue) {
            counts.emplace(definition.name, definition.numericValue->decimalCount);
        }
    });
}

std::vector<std::string> AlertNotifier::watchedTagIds(std::map<std::string, std::string> const& named) const {
    auto const& dependent = parts.currentAlerts->getDependentTags();
    std::unordered_set<std::string_view> firstOfName;
    for (auto const& [name, id] : named) firstOfName.insert(id);
    std::vector<std::string> ids;
    std::unordered_set<std::string_view> listed;
    // In the order of the definitions, as the replay of all tags had them:
    // between two tags the order of a batch counts.
    forEachGlobalTag([&](TagDefinition const& definition) {
        if (dependent.contains(definition.id) || firstOfName.contains(definition.id)) {
            ids.push_back(definition.id);
            listed.insert(definition.id);
        }
    });
    // Ids the definitions do not know (yet): the tag cache may.
    std::vector<std::string> unlisted;
    for (auto const& id : dependent) {
        if (!listed.contains(id)) unlisted.push_back(id);
    }
    std::sort(unlisted.begin(), unlisted.end());
    ids.insert(ids.end(), std::make_move_iterator(unlisted.begin()), std::make_move_iterator(unlisted.end()));
    return ids;
}

// Reads what the definitions watch, not the project: the trigger inputs,
// the acknowledgement and disable tags, the first tag of each name the
// texts show and "__Alert_Language". A project near the element limit holds
// a million elements: a read of every tag copied them all on the tag
// cache's loop, twice per set of definitions, while a stop waited for it.
void AlertNotifier::readCurrentTagValues() {
    auto named = namedTagIds();
    auto const ids = watchedTagIds(named);
    std::vector<Tag> tags;
    if (!ids.empty()) tags = parts.broker->getTagCacheService()->read(std::nullopt, ids);
    parts.textValues->takeValues(tags, named, snapshot);
    namedTagsRead = std::move(named);
    auto updates = std::make_shared<std::vector<TagUpdate>>();
    updates->reserve(tags.size());
    for (auto& tag : tags) updates->push_back(TagHelper::tagToTagUpdate(std::move(tag)));
    auto const& currentAlerts = *parts.currentAlerts;
    for (auto const& update : *updates) {
        bool const language = update.name == ALERT_LANGUAGE;
        bool const shown = parts.textValues->neededNames.contains(update.name);
        if (!language && !shown && !currentAlerts.hasDependentElements(update.id)) continue;
        for (auto const& element : update.values) {
            formKey(elementKey, update.id, '_', element.index, "");
            formKey(textKey, update.name, '[', element.index, "]");
            if (language || (shown && parts.textValues->tagValues.contains(textKey)) ||
                currentAlerts.getDependents().contains(elementKey)) {
                snapshot.note(update.id, element.index, element.timestamp);
            }
        }
    }
    // Sealed before the replay: a replay that throws leaves nothing guarded
    // for longer than the batches queued now.
    snapshot.seal();
    onTagsUpdated(std::move(updates));
}

// The texts' tags and "__Alert_Language" read anew, without a replay: their
// values are shown, not evaluated.
void AlertNotifier::readNamedTags(std::map<std::string, std::string> named) {
    std::vector<std::string> ids;
    ids.reserve(named.size());
    for (auto const& [name, id] : named) ids.push_back(id);
    std::vector<Tag> tags;
    if (!ids.empty()) tags = parts.broker->getTagCacheService()->read(std::nullopt, ids);
    parts.textValues->takeValues(tags, named, snapshot);
    if (auto const language = named.find(ALERT_LANGUAGE); language != named.end()) {
        for (auto const& tag : tags) {
            if (tag.id != language->second) continue;
            snapshot.note(tag);
            checkNewLanguageId(TagHelper::tagToTagUpdate(tag));
        }
    }
    snapshot.seal();
    namedTagsRead = std::move(named);
}

void AlertNotifier::onTagDefinitionsUpdated(TagDefinitionList const& list) {
    tagDefinitions = list ? list : makeTagDefinitionList({});
    takeDecimalCounts();
    auto& values = *parts.currentValues;
    values.systemVariableTagIds.clear();
    values.systemVariableValues.clear();
    for (auto const& definition : *tagDefinitions) {
        if (CurrentValueStore::NEEDED_SYSTEM_VARIABLES.contains(definition.name)) {
            values.systemVariableTagIds.insert_or_assign(definition.name, definition.id);
        }
    }
    // They are written only when they change: a value a client put there
    // would stand until the next alert.
    std::vector<std::string> own;
    for (auto const& [name, id] : values.systemVariableTagIds) own.push_back(id);
    if (auto const cache = parts.broker ? parts.broker->getTagCacheService() : nullptr) {
        cache->setSystemTags("alert-notifier", own);
    }
    // Their tags may be new (the first list after a start): they show the
    // current alerts from now on, not from the next alert that comes or goes.
    parts.systemVariables->checkAllSystemVariables();
    if (replayWaiting) {
        replayWaiting = false;
        try {
            readCurrentTagValues();
        } catch (std::exception const& error) {
            definitionsFailed(error);
        }
        return;
    }
    // Without alert definitions nothing shows them; the first definitions
    // read them with everything they watch.
    if (parts.currentAlerts->definitionCount() == 0) return;
    // The named tags are read anew only when a name of them now stands for
    // another tag: a list comes with every change of the tag editor, and the
    // values of the tags that stay come with the batches, by name.
    auto named = namedTagIds();
    if (namedTagsRead == named) return;
    try {
        readNamedTags(std::move(named));
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: Couldn't read the values of the alert texts. Error: {}", error.what());
    }
}

void AlertNotifier::readDeleteDays() {
    auto const file = parts.projectHelper->getCurrentProjectDirectory() / "Config.json";
    if (!parts.fileHandling->exists(file)) return;
    try {
        // The project's file of a few keys: one of megabytes would be parsed
        // whole into a tree at every start.
        auto const config = readJsonWithin(*parts.fileHandling, file, ProjectFileBounds::MAX_SETTINGS_FILE_BYTES);
        if (!config.is_object() || !config.contains(LOG_DEPTH_KEY)) {
            spdlog::error("alert-notifier: Error reading attribute {} from file {}", LOG_DEPTH_KEY, file.string());
            return;
        }
        if (auto const days = logDepth.days(config.at(LOG_DEPTH_KEY))) deleteDays = *days;
    } catch (std::length_error const& refused) {
        spdlog::error("alert-notifier: Error reading attribute {} from file {}: {}", LOG_DEPTH_KEY, file.string(),
                      refused.what());
    } catch (std::exception const&) {
        spdlog::error("alert-notifier: Error reading attribute {} from file {}", LOG_DEPTH_KEY, file.string());
    }
}

void AlertNotifier::startDeleter() {
    readDeleteDays();
    if (deleteDays != 0) {
        spdlog::info("alert-notifier: Will delete old alerts from database after {} days", deleteDays);
    } else {
        spdlog::info("alert-notifier: Won't delete old alerts from database");
    }
}

void AlertNotifier::deleteOldAlerts() {
    if (!currentAlertsKnown) {
        armDeleter(DELETE_PERIOD_MS);
        return;
    }
    bool more = false;
    try {
        std::vector<std::uint64_t> keep;
        for (auto const& alert : parts.currentAlerts->getAllCurrentAlerts()) keep.push_back(alert->id);
        // Still waiting in the log until their end is written.
        keep.insert(keep.end(), toAcknowledge.begin(), toAcknowledge.end());
        keep.insert(keep.end(), toComment.begin(), toComment.end());
        std::vector<std::uint64_t> deleted;
        if (auto const cutoff = AlertLogDepth::cutoff(now(), deleteDays)) {
            deleted = parts.alertDao->deleteAllOlderThen(*cutoff, keep, parts.retentionTurn);
        }
        // Past its bound in bytes, or on a disk short of its reserve, the log
        // gives up its oldest ended alerts whatever their age: a new alert
        // is never refused, it matters most.
        if (deleted.empty()) deleted = parts.alertDao->makeRoom(keep, parts.retentionTurn);
        // A turn that ran out of time deleted fewer than a batch, and one
        // that deleted the last old alert (or made enough room) cannot tell:
        // either way the next turn looks.
        more = !deleted.empty();
        if (!deleted.empty()) parts.broker->getAlertUpdateHandler()->onAlertsDeleted(deleted);
    } catch (std::exception const& error) {
        spdlog::error("alert-notifier: Couldn't delete old alerts. Error: {}", error.what());
    }
    armDeleter(more ? NEXT_BATCH_MS : DELETE_PERIOD_MS);
}

void AlertNotifier::armDeleter(unsigned long long afterMs) {
    auto const& loop = parts.serviceAsioHandler;
    if (!loop || loop->stopped()) return;
    // Measured from the end of this pass: a slow pass never piles up behind itself.
    loop->callInContextTimer(afterMs, [this] { deleteOldAlerts(); });
}

}  // namespace OstrelIot::AlertNotifier
