/*
 * Answers alert calls without holding an alert: commands go to the test's observer if there is
 * one, and the queries return an empty list unless that observer supplies another. The calls do
 * not look at whether the service is started, so they are passed on before start and after stop
 * too.
 */
#pragma once

#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the alert notifier: raises and keeps no alerts.
class AlertNotifierStandin : public StandinService,
                             public IAlertService,
                             public ITagUpdatedHandler,
                             public ITagDefinitionUpdatedHandler {
public:
    // The constructor is private and std::make_shared could not reach it, hence the plain new
    // inside a member.
    static std::shared_ptr<IService> create() {
        return std::shared_ptr<AlertNotifierStandin>(new AlertNotifierStandin);
    }

    void setAlertDefinitions(std::vector<AlertDefinition> const& definitions) override {
        calls.call("setAlertDefinitions", definitions);
    }
    // Changes nothing, and says so done.
    void acknowledge(std::vector<AlertRequest> const& requests, std::optional<std::string> const& comment,
                     Changed done = {}) override {
        // If the observer throws here, done is not run and the caller gets the exception.
        // Otherwise done runs before acknowledge returns, on the caller's thread.
        calls.call("acknowledge", requests, comment);
        if (done) done(Outcome{});
    }
    void setGone(std::vector<AlertRequest> const& requests, Changed done = {}) override {
        calls.call("setGone", requests);
        if (done) done(Outcome{});
    }
    // An answer set by a test must be exactly a std::vector<Alert>; with another type
    // std::any_cast throws std::bad_any_cast.
    std::vector<Alert> getActiveAlarms() override { return calls.answer("getActiveAlarms", std::vector<Alert>{}); }
    std::vector<Alert> getAllCurrentAlarms() override {
        return calls.answer("getAllCurrentAlarms", std::vector<Alert>{});
    }
    std::vector<Alert> getAllAlarms() override { return calls.answer("getAllAlarms", std::vector<Alert>{}); }
    void tagsUpdated(TagUpdateBatch const& updates) override { calls.call("tagsUpdated", updates); }
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }

private:
    AlertNotifierStandin() : StandinService("alert-notifier", "alert-notifier", "Alerts") {}
};

}  // namespace OstrelIot::Standins
