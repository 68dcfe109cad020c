/*
 * Accepts record and view operations without a database behind them. Each record operation is
 * shown to the observer and then reported as finished through its callback, before the method
 * returns. The definition and item queries give empty lists unless a test has set an answer,
 * whatever the setters received earlier.
 */
#pragma once

#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the data management: has no record tables.
class DataManagementStandin : public StandinService, public IDataManagementService, public ITagUpdatedHandler {
public:
    static std::shared_ptr<IService> create() {
        return std::shared_ptr<DataManagementStandin>(new DataManagementStandin);
    }

    void setDataManagementDefinitions(std::vector<DataManagementDefinition> const& definitions) override {
        calls.call("setDataManagementDefinitions", definitions);
    }
    void setDataViewDefinitions(std::vector<DataViewDefinition> const& definitions) override {
        calls.call("setDataViewDefinitions", definitions);
    }
    std::vector<DataManagementDefinition> getDataManagementDefinitions() override {
        return calls.answer("getDataManagementDefinitions", std::vector<DataManagementDefinition>{});
    }
    std::vector<DataViewDefinition> getDataViewDefinitions() override {
        return calls.answer("getDataViewDefinitions", std::vector<DataViewDefinition>{});
    }
    void writeToDatabase(std::string const& tableId, std::string const& recordName, std::string const& userName,
                         RecordSaved done = {}, std::optional<std::uint32_t> sessionId = std::nullopt) override {
        // The callback is left out of the record, so the tuple does not match the parameter list:
        // a call with ("t1", "r1", "op", done, 7) is recorded as ("t1", "r1", "op", optional 7).
        calls.call("writeToDatabase", tableId, recordName, userName, sessionId);
        // The result is a default one whatever the table or record name, so unknown names are
        // answered like known ones. The test of done is needed because the parameter defaults to
        // an empty callback.
        if (done) done({});
    }
    void readFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done = {},
                          std::optional<std::uint32_t> sessionId = std::nullopt) override {
        // There is no user name in this tuple: the session is its third element, where
        // writeToDatabase has it as the fourth.
        calls.call("readFromDatabase", tableId, recordName, sessionId);
        if (done) done({});
    }
    void deleteFromDatabase(std::string const& tableId, std::string const& recordName, RecordSaved done = {}) override {
        calls.call("deleteFromDatabase", tableId, recordName);
        if (done) done({});
    }
    void updateRecords(std::string const& viewId, std::vector<std::map<std::string, TagValue>> const& rows,
                       std::string const& userName, RecordSaved done = {}) override {
        // All rows are copied when an observer is attached; without one they are not touched.
        calls.call("updateRecords", viewId, rows, userName);
        if (done) done({});
    }
    std::vector<DmItem> getVeryAllDmItems() override {
        return calls.answer("getVeryAllDmItems", std::vector<DmItem>{});
    }
    void tagsUpdated(TagUpdateBatch const& updates) override { calls.call("tagsUpdated", updates); }

private:
    DataManagementStandin() : StandinService("data-management", "data-management", "Recipes") {}
};

}  // namespace OstrelIot::Standins
