#pragma once

#include "ostrel/broker/RequestOutcome.hpp"
#include "ostrel/core/TaskDefinition.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// What became of a script's start: queued for the engine, or why not. A
// start not queued without a refusal found the engine's queue of calls
// full (a later try may be taken); one with a refusal is past a bound on
// operators' cyclic tasks, which the refusal names.
struct ScriptStart {
    bool queued = true;
    std::string refusal;
};

// Script tasks of the script engine, started and stopped per operator
// session (an absent session id is the engine's own business).
class IScripterService {
public:
    virtual ~IScripterService() = default;
    virtual void setTaskDefinitions(std::vector<TaskDefinition> const& definitions) = 0;
    // What became of a queued start once the engine has run the script (a
    // cyclic one: its first run) or found that it cannot: done, or why not
    // (no such script, no such exported function, the error the script
    // raised, the engine stopped before it). Only the engine's thread knows:
    // whether a module and its function exist is learnt when it loads them.
    using Ran = std::function<void(RequestOutcome const& outcome)>;
    // Queued for the engine, or refused (ScriptStart), so that the caller
    // is not told it was made. An operator's cyclic script is counted for
    // the address group of the client that asked (addressGroupOf): one
    // client, however many sessions it opens, holds at most a few of the
    // engine's cyclic tasks. Empty: the engine's own business. ran, when
    // given, runs once for a queued start, on the engine's thread (or on the
    // thread that drops the call unrun); never for a start refused here.
    virtual ScriptStart startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId,
                                    std::string const& addressGroup, Ran ran = {}) = 0;
    virtual bool stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) = 0;
};

}  // namespace OstrelIot
