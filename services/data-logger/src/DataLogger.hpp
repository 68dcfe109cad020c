#pragma once

#include "ChecksumHelper.hpp"
#include "ILoggerDAO.hpp"
#include "ILoggerWriter.hpp"
#include "LoggerWriter.hpp"

#include "ostrel/broker/IBroker.hpp"
#include "ostrel/broker/IDataLoggerService.hpp"
#include "ostrel/core/ChangesOnDisk.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LoggerDefinition.hpp"
#include "ostrel/core/LoggerRequest.hpp"
#include "ostrel/core/LoopDiskTurn.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagDefinition.hpp"
#include "ostrel/core/TagDefinitionList.hpp"
#include "ostrel/core/TagValue.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace OstrelIot::DataLogger {

// The data logger's logic: the logger definitions, one writer per
// definition, the routes from tag elements to their writers, the retention
// pass, the trend queries and exports. Lives on the "data-logger" thread
// (its constructor and destructor run while that thread does nothing).
class DataLogger {
public:
    static constexpr std::uint64_t RETENTION_PERIOD_MS = 30'000;
    // The longest a turn of the retention pass holds the loop: the writers'
    // scans and the trend queries go between two turns.
    static constexpr std::chrono::milliseconds RETENTION_TURN = LOOP_DISK_TURN;

    // Runs the first retention pass and arms the next.
    DataLogger(std::shared_ptr<IBroker> broker, ConfigurationMap configuration, std::shared_ptr<ILoggerDAO> dao,
               std::shared_ptr<ServiceAsioHandler> handler, std::unique_ptr<IFileHandling> fileHandling,
               std::unique_ptr<IProjectHelper> projectHelper, std::unique_ptr<ILoggerWriterFactory> writerFactory,
               std::shared_ptr<ChecksumHelper const> checksum,
               std::shared_ptr<ServiceAsioHandler> fileWriter = nullptr);
    // Marks the end of logging: the last scan of every writer, then one stop
    // row per logged element.
    ~DataLogger();
    DataLogger(DataLogger const&) = delete;
    DataLogger& operator=(DataLogger const&) = delete;

    static constexpr char const* RUNTIME_FILE_NAME = "DataLoggerConfigRuntime.json";
    // Changes that wait while one is saved: each is bounded as a request of
    // the tag editor, whose connections are limited.
    static constexpr std::size_t MAX_WAITING_CHANGES = 64;
    // Elements of all loggers together (an element two loggers log counts
    // twice): each costs its writer's state at rest, and a stop row and
    // possibly a row of the last scan when the service stops.
    static constexpr char const* MAX_LOGGER_ELEMENTS_KEY = "maxLoggerElements";
    static constexpr std::uint64_t DEFAULT_MAX_LOGGER_ELEMENTS = 200'000;

    void setLoggerDefinitions(std::vector<LoggerDefinition> const& list);
    // Every definition in id order, those the project's list left out
    // included: they are the project's, and the tag editor changes or
    // removes them like the others.
    std::vector<LoggerDefinition> getCurrentLoggerDefinitions() const;
    // A change of the runtime definitions (create one, update, remove):
    // saved to "DataLoggerConfigRuntime.json" first, on the file writer's
    // thread (without one before this returns), then made and announced on
    // this loop, then answered; one that cannot be saved changes nothing.
    // One saved but not made (the database could not be read for the
    // loggers' numbers; a lock on the file is no such case) is answered as
    // not saved: the list and the file keep it, and it is left
    // out until a start or a change takes it in.
    // Update and remove of an unknown id change nothing, write nothing and
    // are answered Unknown.
    void change(LoggerDefinitionEdit edit, LoggerDefinitionChangeAnswer done);
    // The file writer's thread (for tests, which hold it).
    std::shared_ptr<ServiceAsioHandler> const& writerLoop() const { return changes.writerLoop(); }
    std::size_t changesWaitingForDisk() const { return changes.unanswered(); }
    void onTagsUpdated(TagUpdateBatch const& batch);
    // Told the logged tags now and at every change of them, on the thread
    // that changes them.
    using RoutedTags = std::shared_ptr<std::unordered_set<std::string> const>;
    void onRoutesChanged(std::function<void(RoutedTags)> tell);
    void onTagDefinitionsUpdated(TagDefinitionList const& list);

    std::vector<LoggerPoint> readPoints(LoggerRequest const& request);
    GroupedValues getGroupedTrendExportData(TimePoint from, TimePoint to, std::vector<std::string> const& tagIds);
    std::vector<std::string> getTrendExportTagIds(TimePoint from, TimePoint to, std::vector<std::string> const& tagIds);
    GroupedValues getGroupedTrendExportSlice(TimePoint from, TimePoint to, std::vector<std::string> const& tagIds,
                                             std::size_t maxTimes);

    ConfigurationMap const& getConfiguration() const { return configuration; }
    std::map<std::string, std::set<std::string>> const& getManualTagIdToLogger() const { return manualTagIdToLogger; }

private:
    // The current values of the elements every logger logs, or only those
    // of `only` (its elements and its switch).
    void requireInitialValues(LoggerDefinition const* only = nullptr);
    void remapLoggerIds(std::vector<LoggerDefinition> const& list);
    // A writer of the same id hands over to the new one (ILoggerWriter::
    // retire). `previousSwitch` is the switch its writer followed.
    void createWriterForDefinition(LoggerDefinition const& definition,
                                   std::optional<std::string> const& previousSwitch = std::nullopt);
    // The writer's last scan, then it goes.
    void retireWriter(std::string const& id);
    void rebuildRoutes();
    void fillLookupMapsForDefinition(LoggerDefinition const& definition);
    void deleteDefinitionFromLookupMaps(LoggerDefinition const& definition);
    void checkForManualTagActivation(TagValue const& value, std::string const& uniqueTagId);
    // The values of the logged elements to their writers; Updates is
    // std::vector<TagUpdate> (moved from) or its const form (copied from).
    template <class Updates>
    void takeValues(Updates& updates);
    void takeInList(std::vector<LoggerDefinition> const& list);
    // The definitions that run (all but those left out), in id order.
    std::vector<LoggerDefinition> runningDefinitions() const;
    // What the running definitions but `except` hold: their number, the
    // elements they log and the bytes of their texts
    // (DefinitionBounds::textBytes).
    struct Held {
        std::uint64_t loggers = 0;
        std::uint64_t elements = 0;
        std::uint64_t textBytes = 0;
    };
    Held heldBesides(std::string const& except) const;
    // Empty when the definition may run beside loggers that hold `others`,
    // else why not (no outside text in it: callers name the definition).
    // `others` is how the words name those loggers.
    std::string roomFault(LoggerDefinition const& definition, Held others, char const* othersAre) const;
    std::optional<ChangesOnDisk::Change> decide(LoggerDefinitionEdit& edit, LoggerDefinitionChangeAnswer& done);
    void takeInAdded(LoggerDefinition const& added);
    void takeInUpdated(LoggerDefinition const& definition);
    void takeInDeleted(std::string const& id);
    void keepOutOfForce(std::string const& id);
    // On the file writer's thread.
    static void writeLoggerDefinitionsToFile(IFileHandling const& fileHandling, std::filesystem::path const& path,
                                             std::map<std::string, LoggerDefinition> const& definitions,
                                             std::set<std::string> const& notRun);
    void publishChange(LoggerDefinitionUpdateType type, LoggerDefinition const& definition);
    void deleteOldValues();
    void keepAliveMark();
    void checkBooleanValues(LoggerRequest const& request, std::vector<LoggerPoint>& points) const;
    void checkChecksum(LoggerRequest const& request, std::vector<LoggerPoint> const& points);

    std::shared_ptr<IBroker> broker;
    ConfigurationMap configuration;
    std::shared_ptr<ILoggerDAO> dao;
    std::shared_ptr<ServiceAsioHandler> handler;
    std::unique_ptr<IFileHandling> fileHandling;
    std::unique_ptr<IProjectHelper> projectHelper;
    std::unique_ptr<ILoggerWriterFactory> writerFactory;
    std::shared_ptr<ChecksumHelper const> checksum;
    std::uint64_t const maxElements;
    std::map<std::string, std::unique_ptr<ILoggerWriter>> writers;
    // Every definition, those left out included: what the runtime file and
    // the list hold.
    std::map<std::string, LoggerDefinition> definitions;
    // The ids of the definitions the project's list left out (past the
    // bounds): kept, not run.
    std::set<std::string> leftOut;
    LogRepeatLimiter leftOutLines;
    // A client of the tag editor sends refused changes at will.
    LogRepeatLimiter refusedLines;
    // So does an operator asking for a trend of rows that do not check.
    LogRepeatLimiter checksumLines;
    TagDefinitionIndex tagDefinitions;
    std::map<std::string, std::uint32_t> mappedLoggerIds;
    std::map<std::string, std::set<std::string>> manualTagIdToLogger;
    // Per logged element the writers that take its values, rebuilt whenever
    // the writers change: one hashed lookup per value of every batch.
    // A target carries where the writer keeps the element.
    struct RouteTarget {
        ILoggerWriter* writer;
        std::size_t position;
    };
    std::unordered_map<std::string, std::vector<RouteTarget>> routes;
    // The tag ids of the routed and the manual elements: the other tags of a
    // batch are passed over without building their element ids.
    std::unordered_set<std::string> routedTags;
    std::function<void(RoutedTags)> routesChanged;
    std::filesystem::path const runtimeFile;
    // Shared with the retention timer, which must not reach a destroyed core.
    std::shared_ptr<DataLogger*> alive;
    // The stop rows a killed run left, written from the first list on.
    StopRowTurns stopRowTurns;
    bool stopping = false;
    // Last: stops the writer before the file handling goes.
    ChangesOnDisk changes;
};

}  // namespace OstrelIot::DataLogger
