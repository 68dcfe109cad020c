/*
 * Puts alert requests and alarm queries through to a bound service of the same interface.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IAlertService.hpp"

namespace OstrelIot::SystemService {

class BrokerAlertService : public BrokerServiceBase<IAlertService, IAlertService> {
public:
    void setAlertDefinitions(std::vector<AlertDefinition> const& definitions) override;
    // The default for done applies to calls through this class only; a call through IAlertService
    // uses the default declared there, because default arguments follow the static type.
    void acknowledge(std::vector<AlertRequest> const& requests, std::optional<std::string> const& comment,
                     Changed done = {}) override;
    void setGone(std::vector<AlertRequest> const& requests, Changed done = {}) override;
    std::vector<Alert> getActiveAlarms() override;
    std::vector<Alert> getAllCurrentAlarms() override;
    std::vector<Alert> getAllAlarms() override;
};

}  // namespace OstrelIot::SystemService
