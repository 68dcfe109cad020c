/*
 * Stands in for the data logger service behind its interface, covering logger definitions, point
 * reads and trend export. Its targets are the loaded services that implement IDataLoggerService,
 * found once in Broker::start and held weakly.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IDataLoggerService.hpp"

namespace OstrelIot::SystemService {

class BrokerLoggerService : public BrokerServiceBase<IDataLoggerService, IDataLoggerService> {
public:
    void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) override;
    std::vector<LoggerDefinition> getCurrentLoggerDefinitions() override;
    std::vector<LoggerPoint> readPoints(LoggerRequest const& request) override;
    GroupedTrendExportData getGroupedTrendExportData(TimePoint from, TimePoint to,
                                                     std::vector<std::string> const& tagIds) override;
    std::vector<std::string> getTrendExportTagIds(TimePoint from, TimePoint to,
                                                  std::vector<std::string> const& tagIds) override;
    // maxTimes is unsigned, so a negative argument would wrap to a huge value.
    GroupedTrendExportData getGroupedTrendExportSlice(TimePoint from, TimePoint to,
                                                      std::vector<std::string> const& tagIds,
                                                      std::size_t maxTimes) override;
    void updateLoggerDefinition(LoggerDefinition const& definition) override;
    LoggerDefinition addLoggerDefinition(LoggerDefinition const& definition) override;
    void deleteLoggerDefinition(std::string const& id) override;
    // Has no return value: the outcome goes to done. Both arguments are taken by value, so they
    // can be moved onwards.
    void changeLoggerDefinitions(LoggerDefinitionEdit edit, LoggerDefinitionChangeAnswer done) override;
};

}  // namespace OstrelIot::SystemService
