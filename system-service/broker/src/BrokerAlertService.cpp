/*
 * Stands in front of the alert services: setters and requests go to the registered targets through
 * callAll, and the three alarm queries gather the targets' lists into one vector. The two requests
 * that take a callback also make sure it is answered when no target was there to do so.
 */
#include "ostrel/host/broker/BrokerAlertService.hpp"

namespace OstrelIot::SystemService {

void BrokerAlertService::setAlertDefinitions(std::vector<AlertDefinition> const& definitions) {
    callAll([&](IAlertService& target) { target.setAlertDefinitions(definitions); });
}

namespace {

// Without an alert notifier nothing is changed, and the caller hears so.
constexpr char const* NO_NOTIFIER = "The alert notifier is not running";

}  // namespace

void BrokerAlertService::acknowledge(std::vector<AlertRequest> const& requests,
                                     std::optional<std::string> const& comment, Changed done) {
    // Captured by reference and read straight after callAll, so this relies on the lambda having
    // run by the time callAll returns.
    bool asked = false;
    callAll([&](IAlertService& target) {
        asked = true;
        target.acknowledge(requests, comment, done);
    });
    // Once a target was reached, the answer is left to it; an empty done is allowed and skipped.
    if (!asked && done) done(Outcome{NO_NOTIFIER});
}

void BrokerAlertService::setGone(std::vector<AlertRequest> const& requests, Changed done) {
    bool asked = false;
    callAll([&](IAlertService& target) {
        asked = true;
        target.setGone(requests, done);
    });
    if (!asked && done) done(Outcome{NO_NOTIFIER});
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
