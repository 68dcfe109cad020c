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
    // Queued for the engine; false when the engine's queue of calls refused
    // the call (full now), so that the caller is not told it was made.
    virtual bool startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) = 0;
    virtual bool stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) = 0;
};

}  // namespace OstrelIot
