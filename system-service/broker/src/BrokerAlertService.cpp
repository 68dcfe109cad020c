#include "ostrel/host/broker/BrokerAlertService.hpp"

namespace OstrelIot::SystemService {

void BrokerAlertService::setAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    callAll([&](IAlertService& target) { target.setAlertDefinitions(definitions); });
}

void BrokerAlertService::acknowledge(std::vector<AlertRequest> const& requests,
                                     std::optional<std::string> const& comment) {
    callAll([&](IAlertService& target) { target.acknowledge(requests, comment); });
}

void BrokerAlertService::setGone(std::vector<AlertRequest> const& requests) {
    callAll([&](IAlertService& target) { target.setGone(requests); });
}

std::vector<Alert> BrokerAlertService::getActiveAlarms() {
    return getAllVector([](IAlertService& target) { return target.getActiveAlarms(); });
}

std::vector<Alert> BrokerAlertService::getAllCurrentAlarms() {
    return getAllVector([](IAlertService& target) { return target.getAllCurrentAlarms(); });
}

std::vector<Alert> BrokerAlertService::getAllAlarms() {
    return getAllVector([](IAlertService& target) { return target.getAllAlarms(); });
}

}  // namespace OstrelIot::SystemService
