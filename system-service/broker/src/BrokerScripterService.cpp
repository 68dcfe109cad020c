#include "ostrel/host/broker/BrokerScripterService.hpp"

namespace OstrelIot::SystemService {

void BrokerScripterService::setTaskDefinitions(std::vector<TaskDefinition> const& definitions) {
    callAll([&](IScripterService& target) { target.setTaskDefinitions(definitions); });
}

// Every target gets the call; not queued when one refused it, with the
// first refusal's reason.
ScriptStart BrokerScripterService::startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId,
                                               std::string const& addressGroup) {
    ScriptStart answer;
    callAll([&](IScripterService& target) {
        auto const one = target.startScript(entry, sessionId, addressGroup);
        if (one.queued || !answer.queued) return;
        answer = one;
    });
    return answer;
}

bool BrokerScripterService::stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) {
    bool taken = true;
    callAll([&](IScripterService& target) { taken = target.stopScript(entry, sessionId) && taken; });
    return taken;
}

}  // namespace OstrelIot::SystemService
