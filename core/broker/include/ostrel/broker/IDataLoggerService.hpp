#pragma once

#include "ostrel/broker/DefinitionChange.hpp"
#include "ostrel/core/LoggerDefinition.hpp"
#include "ostrel/core/LoggerRequest.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelIot {

// Logged values grouped by time: point in time to tag id to value.
using GroupedTrendExportData = std::map<TimePoint, std::map<std::string, TagValue>>;

// The most points a trend answers. A longer trend would make the data
// logger and its caller hold hundreds of MB and more than a screen can draw:
// readPoints then stops at one point more, which tells the caller that the
// trend was cut.
inline constexpr std::size_t MAX_TREND_POINTS = 100'000;

using LoggerDefinitionEdit = DefinitionEdit<LoggerDefinition>;
using LoggerDefinitionChangeResult = DefinitionChangeResult<LoggerDefinition>;
using LoggerDefinitionChangeAnswer = DefinitionChangeAnswer<LoggerDefinition>;

// Logger definitions and logged values of the data logger.
class IDataLoggerService {
public:
    virtual ~IDataLoggerService() = default;
    virtual void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) = 0;
    virtual std::vector<LoggerDefinition> getCurrentLoggerDefinitions() = 0;
    // At most MAX_TREND_POINTS + 1 points (see there).
    virtual std::vector<LoggerPoint> readPoints(LoggerRequest const& request) = 0;
    // Every value of the ids in the span at once: for small spans only.
    virtual GroupedTrendExportData getGroupedTrendExportData(TimePoint from, TimePoint to,
                                                             std::vector<std::string> const& tagIds) = 0;
    // An export read in slices, so that neither the data logger nor its
    // caller holds a large one at once. First the ids that have a value in
    // the span (the export's columns), then slice after slice: the first
    // time stamps from "from" on, at most maxTimes of them (fewer for many
    // ids), each time stamp complete; the next slice starts a millisecond
    // after the last one, and an empty slice is the end.
    virtual std::vector<std::string> getTrendExportTagIds(TimePoint from, TimePoint to,
                                                          std::vector<std::string> const& tagIds) = 0;
    virtual GroupedTrendExportData getGroupedTrendExportSlice(TimePoint from, TimePoint to,
                                                              std::vector<std::string> const& tagIds,
                                                              std::size_t maxTimes) = 0;
    virtual void updateLoggerDefinition(LoggerDefinition const& definition) = 0;
    virtual LoggerDefinition addLoggerDefinition(LoggerDefinition const& definition) = 0;
    virtual void deleteLoggerDefinition(std::string const& id) = 0;
    // Makes the change (create one, update, remove) and answers once the
    // runtime file of the loggers holds it and it is in force (or it
    // failed), on a thread of the logger's: the caller never waits for the
    // disk. Changes are made in the order they arrive. Where the logger has
    // no such path the change is made by the operations above, before this
    // returns.
    virtual void changeLoggerDefinitions(LoggerDefinitionEdit edit, LoggerDefinitionChangeAnswer done) {
        LoggerDefinitionChangeResult result;
        try {
            switch (edit.kind) {
                case LoggerDefinitionEdit::Kind::Create:
                    result.definitions.push_back(addLoggerDefinition(edit.definitions.at(0)));
                    break;
                case LoggerDefinitionEdit::Kind::Update: updateLoggerDefinition(edit.definitions.at(0)); break;
                case LoggerDefinitionEdit::Kind::Remove: deleteLoggerDefinition(edit.id); break;
                case LoggerDefinitionEdit::Kind::CreateSeveral: throw std::invalid_argument("one at a time");
            }
            result.outcome = LoggerDefinitionChangeResult::Outcome::Done;
        } catch (std::invalid_argument const&) {
            result.outcome = LoggerDefinitionChangeResult::Outcome::Refused;
        } catch (std::exception const&) {
            result.outcome = LoggerDefinitionChangeResult::Outcome::NotSaved;
        }
        done(std::move(result));
    }
};

}  // namespace OstrelIot
