#pragma once

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertDefinition.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace OstrelIot::AlertNotifier {

// The project's alert definitions, the alerts that have not ended and the
// tags each definition depends on. Used only on the alert notifier's thread.
// The alerts are shared: callers change the ones they get in place, so the
// store always holds their newest state.
class CurrentAlertsStore {
public:
    using AlertPtr = std::shared_ptr<Alert>;
    // Tag id to the numbers of the definitions that name it, each once, in
    // the order of the definitions. A list: it is walked for every element
    // of every tag batch and holds one or two numbers, where a hash set
    // costs a bucket array and a node per number to reach.
    using DependentAlerts = std::unordered_map<std::string, std::vector<std::uint64_t>>;

    // Replaces everything, the current alerts included; every definition
    // starts enabled.
    void setAlertDefinitions(std::vector<AlertDefinition> const& definitions);
    void clear();
    // Drops the current alerts alone; the definitions and what depends on
    // them stay.
    void clearAlerts() { currentAlerts.clear(); }
    std::unordered_map<std::uint64_t, AlertDefinition> const& getAlertDefinitions() const { return alertDefinitions; }
    DependentAlerts const& getDependentAlertParameterAlerts() const { return dependentAlertParameterAlerts; }
    DependentAlerts const& getDependentAcknowledgementAlerts() const { return dependentAcknowledgementAlerts; }
    DependentAlerts const& getDependentDisableAlerts() const { return dependentDisableAlerts; }
    // Whether an element of the tag is named in one of the three maps above.
    bool hasDependentElements(std::string const& tagId) const { return dependentTags.contains(tagId); }

    void activateAlertDefinition(std::uint64_t number) { activeAlertDefinitions.insert(number); }
    void deactivateAlertDefinition(std::uint64_t number) { activeAlertDefinitions.erase(number); }
    bool isAlertDefinitionActive(std::uint64_t number) const { return activeAlertDefinitions.contains(number); }

    // Replaces an alert stored under the same definition and id.
    void addAlert(AlertPtr alert);
    void removeAlert(std::uint64_t definitionNumber, std::uint64_t alertId);
    // Empty when the alert or its definition is unknown.
    AlertPtr getAlertByAlertId(std::uint64_t definitionNumber, std::uint64_t alertId) const;
    std::unordered_set<AlertPtr> getAlertsByAlertDefinitionId(std::uint64_t definitionNumber) const;
    std::vector<AlertPtr> getAlertsByFilter(std::function<bool(AlertPtr const&)> const& filter) const;
    // The alerts the operator must see: definitions with a message box, in
    // an active state; by type rank, then newest first.
    std::vector<AlertPtr> getActiveAlerts() const;
    // Every stored alert, newest first.
    std::vector<AlertPtr> getAllCurrentAlerts();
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
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, AlertPtr>> currentAlerts;
    std::unordered_set<std::uint64_t> activeAlertDefinitions;
    std::unordered_map<std::uint64_t, AlertDefinition> alertDefinitions;
    DependentAlerts dependentAlertParameterAlerts;
    DependentAlerts dependentAcknowledgementAlerts;
    DependentAlerts dependentDisableAlerts;
    // The tag ids of the elements those maps name.
    std::unordered_set<std::string> dependentTags;
};

}  // namespace OstrelIot::AlertNotifier
