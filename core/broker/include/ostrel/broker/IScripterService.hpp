#pragma once

#include "ostrel/core/TaskDefinition.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace OstrelIot {

// Script tasks of the script engine, started and stopped per operator
// session (an absent session id is the engine's own business).
class IScripterService {
public:
    virtual ~IScripterService() = default;
    virtual void setTaskDefinitions(std::vector<TaskDefinition> const& definitions) = 0;
    virtual void startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) = 0;
    virtual void stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) = 0;
};

}  // namespace OstrelIot
