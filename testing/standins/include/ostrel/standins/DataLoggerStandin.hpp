/*
 * Takes the calls meant for a data logger and stores no point or definition. Setters and tag
 * updates are only shown to the observer; queries show it their arguments first and then ask it
 * for an answer, falling back to an empty result. Nothing links the two sides, so what a setter
 * was given does not turn up in a later query.
 */
#pragma once

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the data logger: logs nothing.
class DataLoggerStandin : public StandinService,
                          public IDataLoggerService,
                          public ITagUpdatedHandler,
                          public ITagDefinitionUpdatedHandler {
public:
    static std::shared_ptr<IService> create() { return std::shared_ptr<DataLoggerStandin>(new DataLoggerStandin); }

    void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) override {
        calls.call("setLoggerDefinitions", definitions);
    }
    // Stays empty even after setLoggerDefinitions; a test that needs the definitions back sets
    // them as the answer for this operation.
    std::vector<LoggerDefinition> getCurrentLoggerDefinitions() override {
        return calls.answer("getCurrentLoggerDefinitions", std::vector<LoggerDefinition>{});
    }
    std::vector<LoggerPoint> readPoints(LoggerRequest const& request) override {
        // The fallback comes before the recorded arguments, so the observer gets a tuple with
        // request as its one element.
        return calls.answer("readPoints", std::vector<LoggerPoint>{}, request);
    }
    GroupedTrendExportData getGroupedTrendExportData(TimePoint from, TimePoint to,
                                                     std::vector<std::string> const& tagIds) override {
        return calls.answer("getGroupedTrendExportData", GroupedTrendExportData{}, from, to, tagIds);
    }
    std::vector<std::string> getTrendExportTagIds(TimePoint from, TimePoint to,
                                                  std::vector<std::string> const& tagIds) override {
        return calls.answer("getTrendExportTagIds", std::vector<std::string>{}, from, to, tagIds);
    }
    GroupedTrendExportData getGroupedTrendExportSlice(TimePoint from, TimePoint to,
                                                      std::vector<std::string> const& tagIds,
                                                      std::size_t maxTimes) override {
        // maxTimes is recorded as the fourth tuple element but limits nothing: with maxTimes 2, an
        // answer holding 5 times is returned with all 5.
        return calls.answer("getGroupedTrendExportSlice", GroupedTrendExportData{}, from, to, tagIds, maxTimes);
    }
    void updateLoggerDefinition(LoggerDefinition const& definition) override {
        calls.call("updateLoggerDefinition", definition);
    }
    LoggerDefinition addLoggerDefinition(LoggerDefinition const& definition) override {
        // Without a set answer the caller gets a default LoggerDefinition, not the one it passed
        // in, so it cannot rely on finding its own values in the result.
        return calls.answer("addLoggerDefinition", LoggerDefinition{}, definition);
    }
    void deleteLoggerDefinition(std::string const& id) override { calls.call("deleteLoggerDefinition", id); }
    // With an observer the batch is copied into the tuple, so a recorded update stays valid after
    // the caller's reference has gone.
    void tagsUpdated(TagUpdateBatch const& updates) override { calls.call("tagsUpdated", updates); }
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }

private:
    DataLoggerStandin() : StandinService("data-logger", "data-logger", "Dadodoruz") {}
};

}  // namespace OstrelIot::Standins
