#pragma once

#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"

#include <memory>

namespace OstrelIot::DataLogger {

class DataLogger;
class TagBatchInbox;
struct HeldValueBytes;

// The data logger service "data-logger": tag values into the project's
// "data-logger" database by scan rate and deadband, trends and exports back.
// It only moves calls onto its own thread, where the core lives.
class Service : public ServiceBase,
                public IDataLoggerService,
                public ITagUpdatedHandler,
                public TagDefinitionListHandler {
public:
    // The setting of the bytes the logged values may take (1 GiB when not
    // set): past it, the retention pass deletes the oldest rows of any
    // logger; new values are never refused.
    static constexpr char const* MAX_DATABASE_BYTES_KEY = "maxDatabaseBytes";

    static std::shared_ptr<IService> create();
    Service();
    ~Service() override;

    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string startFailure() const override;
    std::string serviceName() const override { return "data-logger"; }
    std::string moduleName() const override { return "Dadodoruz"; }
    // "maxLoggerElements": the elements all loggers together may log.
    ConfigurationMap defaultConfig() const override;
    ConfigurationMap currentConfig() const override;

    void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) override;
    std::vector<LoggerDefinition> getCurrentLoggerDefinitions() override;
    std::vector<LoggerPoint> readPoints(LoggerRequest const& request) override;
    GroupedTrendExportData getGroupedTrendExportData(TimePoint from, TimePoint to,
                                                     std::vector<std::string> const& tagIds) override;
    std::vector<std::string> getTrendExportTagIds(TimePoint from, TimePoint to,
                                                  std::vector<std::string> const& tagIds) override;
    GroupedTrendExportData getGroupedTrendExportSlice(TimePoint from, TimePoint to,
                                                      std::vector<std::string> const& tagIds,
                                                      std::size_t maxTimes) override;
    void updateLoggerDefinition(LoggerDefinition const& definition) override;
    // Waits up to 10 s for the start, then "Service not started".
    LoggerDefinition addLoggerDefinition(LoggerDefinition const& definition) override;
    void deleteLoggerDefinition(std::string const& id) override;
    // Answered once "DataLoggerConfigRuntime.json" holds the change and it
    // is in force; the logger's loop logs and answers reads meanwhile. The
    // three operations above make their change through it and wait for its
    // answer; a change they do not make raises (std::invalid_argument with
    // the reason for a refusal, std::runtime_error when it was not saved or
    // not taken in). An update or removal of an unknown id changes nothing
    // and raises nothing; its answer here says Unknown.
    void changeLoggerDefinitions(LoggerDefinitionEdit edit, LoggerDefinitionChangeAnswer done) override;
    // The thread that writes the runtime file (for tests, which hold it to
    // keep a change waiting for the disk); null when the logger is not
    // running.
    std::shared_ptr<ServiceAsioHandler> fileWriter() const;
    // The changes handed over and not yet answered (for tests).
    std::size_t changesWaitingForDisk() const;
    void tagsUpdated(TagUpdateBatch const& updates) override;
    void tagDefinitionListUpdated(TagDefinitionList const& definitions) override;

private:
    LoggerDefinitionChangeResult changeAndWait(LoggerDefinitionEdit edit);
    // The inbox and the open group count against one bound; shared with
    // the database of every start.
    std::shared_ptr<HeldValueBytes> held;
    // Outlives the loop, which the runtime stops first.
    std::unique_ptr<TagBatchInbox> inbox;
    // The newest definitions not yet taken by the loop: a change that comes
    // meanwhile replaces them (declared before the runtime, whose loop it
    // outlives).
    NewestWaiting<TagDefinitionList> definitionsWaiting;
    ServiceRuntime<DataLogger> runtime;
};

// The composition root of the data logger.
struct ServicePImpl {
    static std::shared_ptr<IService> create();
};

}  // namespace OstrelIot::DataLogger
