#include "ostrel/host/broker/BrokerScripterService.hpp"

namespace OstrelIot::SystemService {

void BrokerScripterService::setTaskDefinitions(std::vector<TaskDefinition> const& definitions) {
    callAll([&](IScripterService& target) { target.setTaskDefinitions(definitions); });
}

// Every target gets the call; false when one refused it.
bool BrokerScripterService::startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) {
    bool taken = true;
    callAll([&](IScripterService& target) { taken = target.startScript(entry, sessionId) && taken; });
    return taken;
}

bool BrokerScripterService::stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) {
    bool taken = true;
    callAll([&](IScripterService& target) { taken = target.stopScript(entry, sessionId) && taken; });
    return taken;
}

}  // namespace OstrelIot::SystemService
