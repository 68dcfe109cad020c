/*
 * Stands in front of the data loggers and picks by operation how many of them take part.
 * Replacing, updating and deleting definitions goes to the registered targets through callAll, and
 * the definition and point lists are gathered into one vector. Exports and the creation of
 * definitions return one target's result through getFirst, and a batch of edits goes to the first
 * target alone.
 */
#include "ostrel/host/broker/BrokerLoggerService.hpp"

namespace OstrelIot::SystemService {

using Target = IDataLoggerService;

void BrokerLoggerService::setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) {
    callAll([&](Target& target) { target.setLoggerDefinitions(definitions); });
}

std::vector<LoggerDefinition> BrokerLoggerService::getCurrentLoggerDefinitions() {
    return getAllVector([](Target& target) { return target.getCurrentLoggerDefinitions(); });
}

// The points are gathered target by target and not sorted here, so a caller must not count on one
// time order across several loggers.
std::vector<LoggerPoint> BrokerLoggerService::readPoints(LoggerRequest const& request) {
    return getAllVector([&](Target& target) { return target.readPoints(request); });
}

// The grouped result is a single object and not a list that could be appended to, so it comes from
// one logger and is not merged with others.
GroupedTrendExportData BrokerLoggerService::getGroupedTrendExportData(TimePoint from, TimePoint to,
                                                                      std::vector<std::string> const& tagIds) {
    return getFirst([&](Target& target) { return target.getGroupedTrendExportData(from, to, tagIds); });
}

std::vector<std::string> BrokerLoggerService::getTrendExportTagIds(TimePoint from, TimePoint to,
                                                                   std::vector<std::string> const& tagIds) {
    return getFirst([&](Target& target) { return target.getTrendExportTagIds(from, to, tagIds); });
}

// maxTimes is passed on unchanged, so the limit is applied by the logger that answers.
GroupedTrendExportData BrokerLoggerService::getGroupedTrendExportSlice(TimePoint from, TimePoint to,
                                                                       std::vector<std::string> const& tagIds,
                                                                       std::size_t maxTimes) {
    return getFirst([&](Target& target) { return target.getGroupedTrendExportSlice(from, to, tagIds, maxTimes); });
}

void BrokerLoggerService::updateLoggerDefinition(LoggerDefinition const& definition) {
    callAll([&](Target& target) { target.updateLoggerDefinition(definition); });
}

// The caller should go on with the returned definition, not with the one passed in, since the id
// is given by the logger that creates it.
LoggerDefinition BrokerLoggerService::addLoggerDefinition(LoggerDefinition const& definition) {
    return getFirst([&](Target& target) { return target.addLoggerDefinition(definition); });
}

void BrokerLoggerService::deleteLoggerDefinition(std::string const& id) {
    callAll([&](Target& target) { target.deleteLoggerDefinition(id); });
}

// To the first logger only, which answers: a create in several would give
// one definition several ids.
void BrokerLoggerService::changeLoggerDefinitions(LoggerDefinitionEdit edit, LoggerDefinitionChangeAnswer done) {
    auto const first = targets.empty() ? nullptr : targets.front().lock();
    if (!first) return done({});
    first->changeLoggerDefinitions(std::move(edit), std::move(done));
}

}  // namespace OstrelIot::SystemService
