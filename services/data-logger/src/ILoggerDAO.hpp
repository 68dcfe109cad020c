#pragma once

#include "ostrel/core/LoggerDefinition.hpp"
#include "ostrel/core/LoggerRequest.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace OstrelIot::DataLogger {

// One row for the value table.
struct WriteRequest {
    std::uint32_t loggerId = 0;
    std::string id;
    TagValue value;
    TimePoint dateTime{};
    std::string checksum;
};

using GroupedValues = std::map<TimePoint, std::map<std::string, TagValue>>;

// The logged values, the numeric ids of the logger definitions and the
// retention rule. Used only on the data logger's thread (and by the core's
// first retention pass and its stop rows while that thread does nothing).
class ILoggerDAO {
public:
    virtual ~ILoggerDAO() = default;
    // New numeric logger ids and the retention rule of the list.
    virtual void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) = 0;
    // All rows in one transaction: all of them are stored, or none.
    virtual void writeValues(std::vector<WriteRequest> const& requests) = 0;
    // One row without value and logger per id: logging ended at that time.
    virtual void logStop(std::vector<std::string> const& ids, TimePoint time) = 0;
    // The rows of one element under one logger (or under none, -1) from
    // "from" to "to", ascending by time; with the boundaries also the nearest
    // row before and the nearest after the span.
    virtual std::vector<LoggerPoint> getByTimeSpan(std::string const& id, std::uint32_t loggerId, TimePoint from,
                                                   TimePoint to, bool withBoundaries) = 0;
    // Every stored value of the ids in the span, of any logger, by time and
    // id; the smallest where one time and id have several.
    virtual GroupedValues getGroupedByTimeStamp(TimePoint from, TimePoint to, std::vector<std::string> const& ids) = 0;
    // The same in slices: the first time stamps from "from" on, at most
    // maxTimes of them, each with every value it has.
    virtual GroupedValues getGroupedSlice(TimePoint from, TimePoint to, std::vector<std::string> const& ids,
                                          std::size_t maxTimes) = 0;
    // The ids (each once, ascending) that have a row of any logger in the span.
    virtual std::vector<std::string> idsWithValues(TimePoint from, TimePoint to,
                                                   std::vector<std::string> const& ids) = 0;
    // The retention pass; logs its own failure.
    virtual void deleteOldValues() = 0;
    virtual std::map<std::string, std::uint32_t> getMappedLoggerIds() = 0;
};

}  // namespace OstrelIot::DataLogger
