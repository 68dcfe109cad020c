#pragma once

#include "ostrel/core/LoggerDefinition.hpp"
#include "ostrel/core/LoggerRequest.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <map>
#include <string>
#include <vector>

namespace OstrelIot {

// Logged values grouped by time: point in time to tag id to value.
using GroupedTrendExportData = std::map<TimePoint, std::map<std::string, TagValue>>;

// Logger definitions and logged values of the data logger.
class IDataLoggerService {
public:
    virtual ~IDataLoggerService() = default;
    virtual void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) = 0;
    virtual std::vector<LoggerDefinition> getCurrentLoggerDefinitions() = 0;
    virtual std::vector<LoggerPoint> readPoints(LoggerRequest const& request) = 0;
    virtual GroupedTrendExportData getGroupedTrendExportData(
        TimePoint from, TimePoint to, std::vector<std::string> const& tagIds) = 0;
    virtual void updateLoggerDefinition(LoggerDefinition const& definition) = 0;
    virtual LoggerDefinition addLoggerDefinition(LoggerDefinition const& definition) = 0;
    virtual void deleteLoggerDefinition(std::string const& id) = 0;
};

}  // namespace OstrelIot
