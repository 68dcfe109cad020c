/*
 * Plays the alert service and the data management service at once, with lists that a test fills in
 * beforehand. Reads hand out copies of the public vectors, while changes store nothing and report
 * back through their callback before they return. Only the alerts are read under the mutex, so the
 * other lists have to stay unchanged while another thread may ask for them.
 */
#pragma once

#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/core/ServiceBase.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace OstrelIot::TessalWebserver::Testing {

// Answers the full lists the grids load at start.
class GridSources : public ServiceBase, public IAlertService, public IDataManagementService {
public:
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    // True from construction on, whether or not start was called.
    bool started() const override { return true; }
    std::string serviceName() const override { return "grid-sources"; }
    std::string moduleName() const override { return "test"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }

    void setAlertDefinitions(std::vector<AlertDefinition> const&) override {}
    void acknowledge(std::vector<AlertRequest> const&, std::optional<std::string> const&, Changed done) override {
        // Runs on the caller's thread before acknowledge returns, so a caller must not hold a lock
        // that its own callback takes. An empty callback is skipped.
        if (done) done(RequestOutcome{});
    }
    void setGone(std::vector<AlertRequest> const&, Changed done) override {
        if (done) done(RequestOutcome{});
    }
    std::vector<Alert> getActiveAlarms() override {
        // The hook runs before the answer exists, so the caller waits as long as it blocks. The
        // list is empty even when alerts has entries.
        if (whileAskedForActiveAlarms) whileAskedForActiveAlarms();
        return {};
    }
    std::vector<Alert> getAllCurrentAlarms() override { return {}; }
    std::vector<Alert> getAllAlarms() override {
        // Held until the returned copy is made; a test that changes alerts while the server runs
        // must take this mutex too.
        std::lock_guard lock(mutex);
        return alerts;
    }

    void setDataManagementDefinitions(std::vector<DataManagementDefinition> const&) override {}
    void setDataViewDefinitions(std::vector<DataViewDefinition> const&) override {}
    // Set before the start; read by the operator web server's start.
    std::vector<DataManagementDefinition> getDataManagementDefinitions() override { return tables; }
    std::vector<DataViewDefinition> getDataViewDefinitions() override { return views; }
    void writeToDatabase(std::string const&, std::string const&, std::string const&, RecordSaved done = {},
                         std::optional<std::uint32_t> = std::nullopt) override {
        // Answers with a default-made result at once; records stays as it was.
        if (done) done({});
    }
    void readFromDatabase(std::string const&, std::string const&, RecordSaved done = {},
                          std::optional<std::uint32_t> = std::nullopt) override {
        if (done) done({});
    }
    void deleteFromDatabase(std::string const&, std::string const&, RecordSaved done = {}) override {
        if (done) done({});
    }
    void updateRecords(std::string const&, std::vector<std::map<std::string, TagValue>> const&, std::string const&,
                       RecordSaved done = {}) override {
        if (done) done({});
    }
    std::vector<DmItem> getVeryAllDmItems() override { return records; }

    // Runs on the asking thread (the server's loop) while it waits for the
    // answer: a test holds the loop there. Set before the server starts.
    std::function<void()> whileAskedForActiveAlarms;
    std::mutex mutex;
    std::vector<Alert> alerts;
    std::vector<DataManagementDefinition> tables;
    std::vector<DataViewDefinition> views;
    std::vector<DmItem> records;
};

}  // namespace OstrelIot::TessalWebserver::Testing
