#pragma once

#include "CurrentAlertsStore.hpp"
#include "CurrentValueStore.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/core/AlertType.hpp"
#include "ostrel/core/TagValue.hpp"

#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::AlertNotifier {

class IAlertSystemVariablesHandler {
public:
    virtual ~IAlertSystemVariablesHandler() = default;
    // The four overall variables and the four of the type.
    virtual void checkSystemVariable(AlertType type) = 0;
    // The text variables, after the language changed.
    virtual void checkAllTextSystemVariables() = 0;
    // Every variable, after the current alerts were read back or the
    // variables' tags changed.
    virtual void checkAllSystemVariables() = 0;
};

// Keeps the alert system variables ("__Alert_Count", "__Alert_LastText",
// "__Alert_LastANr", ...) on the newest current alert. The store keeps its
// alerts by age, so a change costs a look-up, not a sorted copy of every
// current alert. A variable is written
// only when its value differs from the one written last, and only when the
// project has a tag of that name.
class AlertSystemVariablesHandler final : public IAlertSystemVariablesHandler {
public:
    AlertSystemVariablesHandler(std::shared_ptr<CurrentValueStore> currentValues,
                                std::shared_ptr<CurrentAlertsStore> currentAlerts, std::shared_ptr<IBroker> broker);

    // A type without a letter skips the per-type variables with a warning:
    // the overall ones are written all the same.
    void checkSystemVariable(AlertType type) override;
    void checkAllTextSystemVariables() override;
    void checkAllSystemVariables() override;

    // Of the newest current alert, overall or of the type; the text, the
    // number and the time of no alert are empty and 0.
    TagValue getText(Alert const* newest) const;
    TagValue getNumber(Alert const* newest) const;
    static TagValue getTime(Alert const* newest);
    void checkVariable(TagValue const& value, std::string const& name);

private:
    std::shared_ptr<CurrentValueStore> currentValues;
    std::shared_ptr<CurrentAlertsStore> currentAlerts;
    std::shared_ptr<IBroker> broker;
};

}  // namespace OstrelIot::AlertNotifier
