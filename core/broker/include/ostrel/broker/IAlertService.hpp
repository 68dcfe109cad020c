#pragma once

#include "ostrel/broker/RequestOutcome.hpp"
#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertDefinition.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// Alert definitions, acknowledgements and alert lists of the alert notifier.
class IAlertService {
public:
    virtual ~IAlertService() = default;
    virtual void setAlertDefinitions(std::vector<AlertDefinition> const& definitions) = 0;
    // What became of an acknowledgement, a comment or a reset, told once the
    // alert notifier has decided and the alert database holds what it
    // changed. refusal is empty when every named alert was changed; else it
    // says what was refused and why (a few of the refused keys by name, so
    // that it stays short however many keys the request held). The alerts
    // that could be changed are changed all the same. A caller that answers
    // a client waits for it: an answered change must be stored.
    using Outcome = RequestOutcome;
    using Changed = std::function<void(Outcome const& outcome)>;
    // done, when given, runs once on the alert notifier's thread, after the
    // sync of what the request changed; a request dropped unstarted, or
    // whose answer waits for its sync while the notifier stops, never calls
    // it.
    virtual void acknowledge(std::vector<AlertRequest> const& requests, std::optional<std::string> const& comment,
                             Changed done = {}) = 0;
    virtual void setGone(std::vector<AlertRequest> const& requests, Changed done = {}) = 0;
    virtual std::vector<Alert> getActiveAlarms() = 0;
    virtual std::vector<Alert> getAllCurrentAlarms() = 0;
    virtual std::vector<Alert> getAllAlarms() = 0;
};

}  // namespace OstrelIot
