#include "ostrel/host/broker/BrokerScripterService.hpp"

namespace OstrelIot::SystemService {

void BrokerScripterService::setTaskDefinitions(std::vector<TaskDefinition> const& definitions) {
    callAll([&](IScripterService& target) { target.setTaskDefinitions(definitions); });
}

// Every target gets the call; not queued when one refused it, with the
// first refusal's reason. Each target that queues it tells ran: a caller
// that answers a client answers the first outcome. A caller waiting for the
// outcome of a project without a script engine is refused, not left waiting.
ScriptStart BrokerScripterService::startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId,
                                               std::string const& addressGroup, Ran ran) {
    ScriptStart answer;
    bool asked = false;
    callAll([&](IScripterService& target) {
        asked = true;
        auto const one = target.startScript(entry, sessionId, addressGroup, ran);
        if (one.queued || !answer.queued) return;
        answer = one;
    });
    if (!asked && ran) return {.queued = false, .refusal = "there is no script engine in this project"};
    return answer;
}

bool BrokerScripterService::stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) {
    bool taken = true;
    callAll([&](IScripterService& target) { taken = target.stopScript(entry, sessionId) && taken; });
    return taken;
}

}  // namespace OstrelIot::SystemService
