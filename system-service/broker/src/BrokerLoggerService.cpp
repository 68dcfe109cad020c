#include "ostrel/host/broker/BrokerLoggerService.hpp"

namespace OstrelIot::SystemService {

using Target = IDataLoggerService;

void BrokerLoggerService::setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) {
    callAll([&](Target& target) { target.setLoggerDefinitions(definitions); });
}

std::vector<LoggerDefinition> BrokerLoggerService::getCurrentLoggerDefinitions() {
    return getAllVector([](Target& target) { return target.getCurrentLoggerDefinitions(); });
}

std::vector<LoggerPoint> BrokerLoggerService::readPoints(LoggerRequest const& request) {
    return getAllVector([&](Target& target) { return target.readPoints(request); });
}

GroupedTrendExportData BrokerLoggerService::getGroupedTrendExportData(TimePoint from, TimePoint to,
                                                                      std::vector<std::string> const& tagIds) {
    return getFirst([&](Target& target) { return target.getGroupedTrendExportData(from, to, tagIds); });
}

std::vector<std::string> BrokerLoggerService::getTrendExportTagIds(TimePoint from, TimePoint to,
                                                                   std::vector<std::string> const& tagIds) {
    return getFirst([&](Target& target) { return target.getTrendExportTagIds(from, to, tagIds); });
}

GroupedTrendExportData BrokerLoggerService::getGroupedTrendExportSlice(TimePoint from, TimePoint to,
                                                                       std::vector<std::string> const& tagIds,
                                                                       std::size_t maxTimes) {
    return getFirst([&](Target& target) { return target.getGroupedTrendExportSlice(from, to, tagIds, maxTimes); });
}

void BrokerLoggerService::updateLoggerDefinition(LoggerDefinition const& definition) {
    callAll([&](Target& target) { target.updateLoggerDefinition(definition); });
}

LoggerDefinition BrokerLoggerService::addLoggerDefinition(LoggerDefinition const& definition) {
    return getFirst([&](Target& target) { return target.addLoggerDefinition(definition); });
}

void BrokerLoggerService::deleteLoggerDefinition(std::string const& id) {
    callAll([&](Target& target) { target.deleteLoggerDefinition(id); });
}

}  // namespace OstrelIot::SystemService
