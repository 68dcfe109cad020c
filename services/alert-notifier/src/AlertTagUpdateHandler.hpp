#pragma once

#include "AlertEventPublisher.hpp"
#include "AlertStateChangeHandler.hpp"
#include "CurrentAlertsStore.hpp"
#include "CurrentValueStore.hpp"
#include "IAlertDAO.hpp"
#include "TextTagValueStore.hpp"

#include "ostrel/core/AlertDefinition.hpp"
#include "ostrel/core/Tag.hpp"

#include <memory>
#include <string>

namespace OstrelIot::AlertNotifier {

class IAlertTagUpdateHandler {
public:
    virtual ~IAlertTagUpdateHandler() = default;
    // One new value of a trigger input of the definition.
    virtual void checkNewAlertUpdate(AlertDefinition const& definition, std::string const& uniqueTagId,
                                     TagFieldValue const& value) = 0;
};

// Raises a definition's alert when its trigger comes, and sets its current
// alerts gone when the trigger goes. Used only on the alert notifier's thread.
class AlertTagUpdateHandler final : public IAlertTagUpdateHandler {
public:
    AlertTagUpdateHandler(std::shared_ptr<AlertEventPublisher> publisher, std::unique_ptr<CurrentValueStore> values,
                          std::shared_ptr<CurrentAlertsStore> currentAlerts, std::shared_ptr<IAlertDAO> alertDao,
                          std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler,
                          std::shared_ptr<TextTagValueStore> textValues);

    void checkNewAlertUpdate(AlertDefinition const& definition, std::string const& uniqueTagId,
                             TagFieldValue const& value) override;

    CurrentValueStore& getCurrentValueStore() { return *values; }

private:
    bool isNewAlertRequired(AlertDefinition const& definition) const;
    void handleNewAlert(AlertDefinition const& definition);
    void createNewAlert(AlertDefinition const& definition);
    void handleMessageDisplayTag(AlertDefinition const& definition);
    void handleExistingAlerts(AlertDefinition const& definition);
    void setAlertGone(AlertDefinition const& definition, Alert& alert);

    std::shared_ptr<AlertEventPublisher> publisher;
    std::unique_ptr<CurrentValueStore> values;
    std::shared_ptr<CurrentAlertsStore> currentAlerts;
    std::shared_ptr<IAlertDAO> alertDao;
    std::unique_ptr<IAlertStateChangeHandler> stateChangeHandler;
    std::shared_ptr<TextTagValueStore> textValues;
};

}  // namespace OstrelIot::AlertNotifier
