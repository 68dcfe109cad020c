#pragma once

#include "ScriptContext.hpp"
#include "ScriptTypes.hpp"

#include "ostrel/core/TaskDefinition.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace OstrelIot::Scripter {

// Task conditions of the project's task list and of operator calls.
inline constexpr std::uint32_t CONDITION_CYCLIC = 0;
inline constexpr std::uint32_t CONDITION_STARTUP = 17;
inline constexpr std::uint32_t CONDITION_SHUTDOWN = 18;
inline constexpr std::uint32_t CONDITION_SINGLE_CALL = 255;

// Run statistics of one task: idle or running.
struct TaskStats {
    std::function<std::int64_t()> clock = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::uint32_t cycles = 0;
    std::int64_t start = 0;
    std::int64_t duration = 0;
    OutComeId outcomeId = 0;
    std::string outcomeText;
    bool running = false;

    // False when the run was started already.
    bool startRun();
    // False when no run was started.
    bool stopRun();
};

// One script, or one function of a script module, bound to one scope.
class Task {
public:
    Task(TaskEntry entry, SessionId session, TaskId id, std::shared_ptr<IScriptContext> context);
    virtual ~Task() = default;

    // False when the script context refused the script: no run can do more
    // than say so.
    bool loadScript();
    bool loaded() const { return scriptLoaded; }
    // Empty for the script's program; else the JSON function call
    // {moduleName, functionName, parameters}, the parameters as values.
    std::string getEntryPoint() const;
    // One run; the end callback is called before it returns.
    void startScript();
    void resetCtxScript();

    TaskEntry const& entry() const { return taskEntry; }
    SessionId session() const { return scope; }
    TaskId id() const { return taskId; }
    // "<name>_<script>_<session>": a task an operator starts twice.
    std::string identity() const;

    std::function<void(TaskId)> endCallback = [](TaskId) {};
    // What the task holds while it lives, given back with it (an operator's
    // cyclic task's place, CyclicTaskPlaces).
    std::shared_ptr<void const> place;
    // Told the outcome of the task's first run (CallOutcome), then let go.
    CallOutcomePtr outcome;
    std::atomic<bool> stopFlag{false};
    TaskStats stats;

private:
    void ended(OutComeId outcomeId, std::string const& text);

    TaskEntry taskEntry;
    SessionId scope;
    TaskId taskId;
    std::shared_ptr<IScriptContext> context;
    bool scriptLoaded = false;
};

}  // namespace OstrelIot::Scripter
