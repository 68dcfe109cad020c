#pragma once

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertDefinition.hpp"

#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// Alert definitions, acknowledgements and alert lists of the alert notifier.
class IAlertService {
public:
    virtual ~IAlertService() = default;
    virtual void setAlertDefinitions(std::vector<AlertDefinition> const& definitions) = 0;
    virtual void acknowledge(std::vector<AlertRequest> const& requests, std::optional<std::string> const& comment) = 0;
    virtual void setGone(std::vector<AlertRequest> const& requests) = 0;
    virtual std::vector<Alert> getActiveAlarms() = 0;
    virtual std::vector<Alert> getAllCurrentAlarms() = 0;
    virtual std::vector<Alert> getAllAlarms() = 0;
};

}  // namespace OstrelIot
