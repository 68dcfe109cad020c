/*
 * Stands in front of the data management services: definitions and record operations go to the
 * registered targets through callAll, and the getters gather the targets' lists into one vector.
 * The four record operations report through a callback, which is answered here with
 * NO_DATA_MANAGEMENT when no target took the call, so that a caller does not wait in vain.
 */
#include "ostrel/host/broker/BrokerDataManagementService.hpp"

namespace OstrelIot::SystemService {

using Target = IDataManagementService;

void BrokerDataManagementService::setDataManagementDefinitions(
    std::vector<DataManagementDefinition> const& definitions) {
    callAll([&](Target& target) { target.setDataManagementDefinitions(definitions); });
}

void BrokerDataManagementService::setDataViewDefinitions(std::vector<DataViewDefinition> const& definitions) {
    callAll([&](Target& target) { target.setDataViewDefinitions(definitions); });
}

// With no target there is nothing to gather; unlike the record operations, the getters have no way
// to tell that apart from a target without definitions.
std::vector<DataManagementDefinition> BrokerDataManagementService::getDataManagementDefinitions() {
    return getAllVector([](Target& target) { return target.getDataManagementDefinitions(); });
}

std::vector<DataViewDefinition> BrokerDataManagementService::getDataViewDefinitions() {
    return getAllVector([](Target& target) { return target.getDataViewDefinitions(); });
}

// Without a data management nothing is stored, and the caller hears so.
static IDataManagementService::Outcome const NO_DATA_MANAGEMENT{"there is no data management in this project"};

void BrokerDataManagementService::writeToDatabase(std::string const& tableId, std::string const& recordName,
                                                  std::string const& userName, RecordSaved done,
                                                  std::optional<std::uint32_t> sessionId) {
    // Tells "no target" apart from "a target that failed": only the first is answered here.
    bool asked = false;
    callAll([&](Target& target) {
        // Set before the call, since it records that a target was reached and not how the
        // operation went.
        asked = true;
        // done is not moved: the lambda can run again for a further target, which needs it too.
        target.writeToDatabase(tableId, recordName, userName, done, sessionId);
    });
    if (!asked && done) done(NO_DATA_MANAGEMENT);
}

void BrokerDataManagementService::readFromDatabase(std::string const& tableId, std::string const& recordName,
                                                   RecordSaved done, std::optional<std::uint32_t> sessionId) {
    bool asked = false;
    callAll([&](Target& target) {
        asked = true;
        target.readFromDatabase(tableId, recordName, done, sessionId);
    });
    if (!asked && done) done(NO_DATA_MANAGEMENT);
}

void BrokerDataManagementService::deleteFromDatabase(std::string const& tableId, std::string const& recordName,
                                                     RecordSaved done) {
    bool asked = false;
    callAll([&](Target& target) {
        asked = true;
        target.deleteFromDatabase(tableId, recordName, done);
    });
    if (!asked && done) done(NO_DATA_MANAGEMENT);
}

// Addresses the records by view and rows, where the other three operations take a table id and one
// record name. An empty rows vector is passed on like any other, so its outcome is the target's to
// decide.
void BrokerDataManagementService::updateRecords(std::string const& viewId,
                                                std::vector<std::map<std::string, TagValue>> const& rows,
                                                std::string const& userName, RecordSaved done) {
    bool asked = false;
    callAll([&](Target& target) {
        asked = true;
        target.updateRecords(viewId, rows, userName, done);
    });
    if (!asked && done) done(NO_DATA_MANAGEMENT);
}

std::vector<DmItem> BrokerDataManagementService::getVeryAllDmItems() {
    return getAllVector([](Target& target) { return target.getVeryAllDmItems(); });
}

}  // namespace OstrelIot::SystemService
