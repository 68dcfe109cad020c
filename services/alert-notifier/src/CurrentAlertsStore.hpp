#pragma once

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertDefinition.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OstrelIot::AlertNotifier {

class ITrigger;

// What the tag-batch path needs to evaluate one definition, resolved once when
// the definitions arrive: per element of every batch it costs an index into a
// flat table, where the definition itself (a node of a hash table, its
// parameter list and texts on the heap) costs a hash and several fetches from
// memory, and its parameters name their tags by text.
struct EvaluationRecord {
    // No input: a constant, or a parameter past the list.
    static constexpr std::uint8_t NO_INPUT = std::numeric_limits<std::uint8_t>::max();
    // The triggers read the first three parameters.
    static constexpr std::size_t READ_PARAMETERS = 3;

    // Into the store's list of definitions, which does not change while it
    // is held.
    AlertDefinition const* definition = nullptr;
    ITrigger const* trigger = nullptr;
    // Per parameter: the number of a constant that is a number.
    std::array<std::optional<double>, READ_PARAMETERS> constants{};
    // Per parameter: the input of a tag reference.
    std::array<std::uint8_t, READ_PARAMETERS> parameterInputs{NO_INPUT, NO_INPUT, NO_INPUT};
    // The tags the trigger reads, each once, in the order of the parameters:
    // input i of the definition is the element inputTagIds[i].
    std::vector<std::string> inputTagIds;
    // Cleared while the definition's disable tag is set.
    bool enabled = true;
};

// One input of one definition: the record's place in the store's table and
// the input's place in the record.
struct TriggerInput {
    std::uint32_t slot = 0;
    std::uint32_t input = 0;

    bool operator==(TriggerInput const&) const = default;
};

// The definitions an element of a tag concerns, found with one look-up per
// element of a batch. Lists: they hold one or two entries each, where a hash
// set costs a bucket array and a node per entry to reach.
struct ElementDependents {
    // The trigger inputs it feeds, each once, in the order of the definitions.
    std::vector<TriggerInput> triggerInputs;
    // The numbers of the definitions it acknowledges, and that it disables.
    std::vector<std::uint64_t> acknowledgements;
    std::vector<std::uint64_t> disables;
};

// The project's alert definitions, the alerts that have not ended and the
// tags each definition depends on. Used only on the alert notifier's thread.
// The alerts are shared: callers change the ones they get in place, so the
// store always holds their newest state.
class CurrentAlertsStore {
public:
    using AlertPtr = std::shared_ptr<Alert>;
    // Unique tag id of an element to what depends on it.
    using Dependents = std::unordered_map<std::string, ElementDependents>;
    // The project's definitions as they came, held once: by the store, the
    // texts, the log's versions and the event, never copied per holder (a
    // project of 20,000 definitions with three texts each holds 36 MB).
    using DefinitionList = std::shared_ptr<std::vector<AlertDefinition> const>;

    // Replaces everything, the current alerts included; every definition
    // starts enabled. A repeated number: the last definition counts.
    void setAlertDefinitionList(DefinitionList definitions);
    // The same with a list of its own, copied once.
    void setAlertDefinitions(std::vector<AlertDefinition> const& definitions);
    void clear();
    // Drops the current alerts alone; the definitions and what depends on
    // them stay.
    void clearAlerts();
    // The definition of the number; null for an unknown one.
    AlertDefinition const* findDefinition(std::uint64_t number) const;
    // How many numbers the definitions hold (a repeated one once).
    std::size_t definitionCount() const { return evaluationRecords.size(); }
    // The list as it came; null before the first and after a clear.
    DefinitionList const& getDefinitionList() const { return definitionList; }
    Dependents const& getDependents() const { return dependents; }
    // Whether an element of the tag is named in the map above.
    bool hasDependentElements(std::string const& tagId) const { return dependentTags.contains(tagId); }
    std::unordered_set<std::string> const& getDependentTags() const { return dependentTags; }
    // One record per definition; the slots of the trigger inputs index it.
    std::vector<EvaluationRecord> const& getEvaluationRecords() const { return evaluationRecords; }
    EvaluationRecord const& getEvaluationRecord(std::uint32_t slot) const { return evaluationRecords[slot]; }
    // The slot of a definition; empty for an unknown number.
    std::optional<std::uint32_t> slotOf(std::uint64_t number) const;

    // An unknown number changes nothing.
    void activateAlertDefinition(std::uint64_t number) { setEnabled(number, true); }
    void deactivateAlertDefinition(std::uint64_t number) { setEnabled(number, false); }
    bool isAlertDefinitionActive(std::uint64_t number) const;

    // Replaces an alert stored under the same definition and id.
    void addAlert(AlertPtr alert);
    void removeAlert(std::uint64_t definitionNumber, std::uint64_t alertId);
    // Empty when the alert or its definition is unknown.
    AlertPtr getAlertByAlertId(std::uint64_t definitionNumber, std::uint64_t alertId) const;
    std::unordered_set<AlertPtr> getAlertsByAlertDefinitionId(std::uint64_t definitionNumber) const;
    // The same without a copy, for the tag-batch path; null when the
    // definition has none. Valid until the next change of its alerts.
    std::unordered_map<std::uint64_t, AlertPtr> const* findAlertsOfDefinition(std::uint64_t definitionNumber) const;
    std::vector<AlertPtr> getAlertsByFilter(std::function<bool(AlertPtr const&)> const& filter) const;
    // The alerts the operator must see: definitions with a message box, in
    // an active state; by type rank, then newest first.
    std::vector<AlertPtr> getActiveAlerts() const;
    // Every stored alert, newest first.
    std::vector<AlertPtr> getAllCurrentAlerts();
    // The newest stored alert, of every definition or of the definitions of
    // the type, and how many there are: what the system variables show,
    // without a sorted copy of every current alert per change.
    AlertPtr newestAlert(std::optional<AlertType> type = std::nullopt) const;
    std::size_t alertCount(std::optional<AlertType> type = std::nullopt) const;
    // How many alerts of the definition are stored.
    std::size_t alertCountOf(std::uint64_t definitionNumber) const;
    // What the stored alerts hold, each counted (alertHeldBytes) when it
    // was stored.
    std::size_t heldBytes() const { return heldAlertBytes; }
    // The oldest stored alert whose trigger has gone (it waits only for the
    // operator), of the definition or, without one, of any definition; null
    // when there is none.
    AlertPtr oldestGoneAlert(std::optional<std::uint64_t> definitionNumber = std::nullopt) const;
    // The alert an acknowledgement tag acknowledges: the newest one waiting
    // for the operator.
    AlertPtr getNewestActiveOrAcknowledgementRequiredAlert(std::uint32_t definitionNumber);

    // By the definition's type, not the alert's own field; false for an
    // unknown definition.
    bool filterByAlertType(Alert const& alert, AlertType type) const;
    // Throws std::out_of_range for an alert whose definition is unknown.
    bool sortByTypeAndTime(Alert const& a, Alert const& b) const;
    static bool sortByTime(Alert const& a, Alert const& b);
    // Alert first, then Warning, then Info, then every other type.
    static int alertTypeOrder(AlertType type);

private:
    // Creation time (ms) and id: the order of age, unique per alert.
    using AgeKey = std::pair<std::int64_t, std::uint64_t>;
    struct Held {
        AlertPtr alert;
        std::size_t bytes = 0;
    };

    void setEnabled(std::uint64_t number, bool enabled);
    static AgeKey ageOf(Alert const& alert);
    void forget(Alert const& alert);

    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, AlertPtr>> currentAlerts;
    // The same alerts by age, and by age per type of their definition (a
    // definition's type is fixed until the definitions are replaced, which
    // empties the store).
    std::map<AgeKey, Held> byAge;
    std::map<AlertType, std::set<AgeKey>> byTypeAndAge;
    std::size_t heldAlertBytes = 0;
    DefinitionList definitionList;
    // One per number, in the order of its first definition in the list.
    std::vector<EvaluationRecord> evaluationRecords;
    std::unordered_map<std::uint64_t, std::uint32_t> slots;
    Dependents dependents;
    // The tag ids of the elements the map above names.
    std::unordered_set<std::string> dependentTags;
};

}  // namespace OstrelIot::AlertNotifier
