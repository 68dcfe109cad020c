/*
 * Proxy for the scripter service, with its targets set by Broker::start.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/IScripterService.hpp"

namespace OstrelIot::SystemService {

class BrokerScripterService : public BrokerServiceBase<IScripterService, IScripterService> {
public:
    void setTaskDefinitions(std::vector<TaskDefinition> const& definitions) override;
    // The default for ran applies only to calls through this class; interface callers get the
    // interface's own default.
    ScriptStart startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId,
                            std::string const& addressGroup, Ran ran = {}) override;
    bool stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) override;
};

}  // namespace OstrelIot::SystemService
