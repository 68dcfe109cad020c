#pragma once

#include "AlertEventPublisher.hpp"
#include "AlertStateChangeHandler.hpp"
#include "CurrentAlertsStore.hpp"
#include "CurrentValueStore.hpp"
#include "IAlertDAO.hpp"
#include "TextTagValueStore.hpp"
#include "WaitingAlertBounds.hpp"

#include "ostrel/core/AlertDefinition.hpp"
#include "ostrel/core/Tag.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace OstrelIot::AlertNotifier {

class IAlertTagUpdateHandler {
public:
    virtual ~IAlertTagUpdateHandler() = default;
    // The store's definitions were replaced: the trigger inputs are laid
    // out after their records before the next value arrives.
    virtual void definitionsChanged() = 0;
    // One new value of a trigger input of a definition of the store.
    virtual void checkNewAlertUpdate(TriggerInput const& input, TagFieldValue const& value) = 0;
    // What the last evaluation of the definition did was lost (the alert
    // log could not store it): the next value of any of its inputs is
    // evaluated even when it repeats the stored one, and so is the
    // definition at the next retry, whichever comes first.
    virtual void evaluateAgain(std::uint64_t definitionNumber) = 0;
    // Whether a definition waits for the next retry.
    virtual bool hasRetriesDue() const = 0;
    // Evaluates the definitions that wait for a retry with the values they
    // hold; the numbers of those evaluated.
    virtual std::vector<std::uint64_t> retryEvaluations() = 0;
    // The evaluations from here to batchLost() or the next beginBatch() go
    // into one transaction of the log; batchLost() takes back what they
    // changed in this handler's own memory, as the store is read back.
    virtual void beginBatch() = 0;
    virtual void batchLost() = 0;
};

// Raises a definition's alert when its trigger comes, and sets its current
// alerts gone when the trigger goes. An input whose state is an error (the
// device is lost, or has not answered since the start) holds a stand-in
// value, not the plant's, and an input not received yet holds none: while
// one of the tags the trigger reads is such an input, its definition is not
// evaluated, so it neither raises nor ends an alert, and it is evaluated at
// that input's next good value. An alert that has come is evaluated with its
// trigger's hysteresis, so that it ends only once the value is back past the
// other limit. A new alert comes when the trigger comes: a value that keeps
// it holding raises none, also after the operator ended the last alert.
// Used only on the alert notifier's thread.
class AlertTagUpdateHandler final : public IAlertTagUpdateHandler {
public:
    AlertTagUpdateHandler(std::shared_ptr<AlertEventPublisher> publisher, std::unique_ptr<CurrentValueStore> values,
                          std::shared_ptr<CurrentAlertsStore> currentAlerts, std::shared_ptr<IAlertDAO> alertDao,
                          std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler,
                          std::shared_ptr<TextTagValueStore> textValues,
                          std::shared_ptr<WaitingAlertBounds> waitingBounds);

    void definitionsChanged() override;
    void checkNewAlertUpdate(TriggerInput const& input, TagFieldValue const& value) override;
    void evaluateAgain(std::uint64_t definitionNumber) override;
    bool hasRetriesDue() const override { return !toRetry.empty(); }
    std::vector<std::uint64_t> retryEvaluations() override;
    void beginBatch() override;
    void batchLost() override;

    CurrentValueStore& getCurrentValueStore() { return *values; }

private:
    void evaluate(EvaluationRecord const& record, CurrentValueStore::InputValues const& inputs);
    bool isNewAlertRequired(AlertDefinition const& definition) const;
    void handleNewAlert(EvaluationRecord const& record, CurrentValueStore::InputValues const& inputs);
    void createNewAlert(AlertDefinition const& definition);
    void handleMessageDisplayTag(AlertDefinition const& definition);
    void handleExistingAlerts(EvaluationRecord const& record, CurrentValueStore::InputValues const& inputs);
    void setAlertGone(AlertDefinition const& definition, Alert& alert);

    std::shared_ptr<AlertEventPublisher> publisher;
    std::unique_ptr<CurrentValueStore> values;
    std::shared_ptr<CurrentAlertsStore> currentAlerts;
    std::shared_ptr<IAlertDAO> alertDao;
    std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler;
    std::shared_ptr<TextTagValueStore> textValues;
    std::shared_ptr<WaitingAlertBounds> waitingBounds;
    std::unordered_set<std::uint64_t> toEvaluateAgain;
    std::unordered_set<std::uint64_t> toRetry;
    // The definitions whose trigger has held since their last alert came,
    // though that alert has ended (an acknowledgement ends an alert of the
    // "Acknowledgement" kind while its trigger holds, a reset any kind): a
    // new alert comes only when the trigger comes again, once it has gone
    // as the alert would have gone.
    std::unordered_set<std::uint64_t> holding;
    // Of each definition whose entry in `holding` the batch under way
    // changed, whether it was there before the batch.
    std::unordered_map<std::uint64_t, bool> holdingBefore;
    void setHolding(std::uint64_t definitionNumber, bool holds);
};

}  // namespace OstrelIot::AlertNotifier
