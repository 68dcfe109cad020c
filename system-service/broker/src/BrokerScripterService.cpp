#include "ostrel/host/broker/BrokerScripterService.hpp"

namespace OstrelIot::SystemService {

void BrokerScripterService::setTaskDefinitions(std::vector<TaskDefinition> const& definitions) {
    callAll([&](IScripterService& target) { target.setTaskDefinitions(definitions); });
}

void BrokerScripterService::startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) {
    callAll([&](IScripterService& target) { target.startScript(entry, sessionId); });
}

void BrokerScripterService::stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) {
    callAll([&](IScripterService& target) { target.stopScript(entry, sessionId); });
}

}  // namespace OstrelIot::SystemService
