#pragma once

#include "Task.hpp"

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/TaskDefinition.hpp"
#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::Scripter {

// Schedules a job now and again one period after each start of a run while
// it returns true (the event loop's cyclic call).
using AsyncHandler = std::function<void(std::uint16_t periodMs, std::function<bool()> job)>;

// The script tasks of one running script engine: the project's global tasks,
// startup and shutdown scripts, and the scripts operators start per session.
// Runs on the scripter thread.
class TaskPool {
public:
    explicit TaskPool(std::shared_ptr<IScriptContext> context);
    ~TaskPool();

    void setAsyncHandler(AsyncHandler handler) { asyncHandler = std::move(handler); }
    void setScriptTagExchange(IScriptTagUpdate& update);
    void setScriptConfig(ConfigurationMap const& configuration);

    // Replaces the project's task list: the tasks of the one before end.
    void newTaskDefinition(std::filesystem::path const& basePath, TaskDefinition const& definition);
    // The project's tasks end (a cyclic one at its next cycle).
    void endProjectTasks();
    void runStartupOnDefinitions();
    void doShutdown();
    // From any thread, a stop's: see IScriptContext.
    void requestStop() { context->requestStop(); }
    bool holdRuns() { return context->holdRuns(); }

    // outcome, when given, is told what became of the start: the first
    // run's outcome, or why no task was made.
    void startTask(std::filesystem::path const& basePath, TaskEntry entry, SessionId session,
                   std::shared_ptr<void const> place = nullptr, CallOutcomePtr outcome = nullptr);
    TaskId signalTaskEnd(TaskEntry const& entry, SessionId session);
    void signalTasksEnd(SessionId session);

    bool hasTask(TaskId id) const { return tasks.contains(id); }
    Task& getTask(TaskId id) { return *tasks.at(id); }
    // Ids of the tasks of that condition still in the pool, in id order.
    std::vector<TaskId> tasksOfCondition(std::uint32_t condition) const;
    std::uint16_t cycleTime() const { return cycleTimeMs; }

    // Cyclic tasks that operators start, per session and in all (the
    // project's own count in all): every one runs each cycle on the one
    // scripter thread, and a client that starts thousands would take the
    // engine's time from the project's tasks. Past them a start is refused
    // with a warning.
    static constexpr std::size_t MAX_CYCLIC_TASKS_PER_SESSION = 16;
    static constexpr std::size_t MAX_CYCLIC_TASKS = 256;

    // A project's own task list: each task keeps its entry and a script
    // instance in the engine while the engine runs, a cyclic one a timer and
    // a run every period. The example has 3 tasks; a project of a few dozen
    // stays well inside.
    static constexpr std::size_t MAX_PROJECT_TASKS = 256;
    // Each text of a task's entry in bytes (its name, for an operator's
    // script the picture's name; its script's name; a called module and
    // function), which the task keeps as long as it lives. A script's file
    // name has at most 255 bytes anyway; the example's longest name has 11.
    static constexpr std::size_t MAX_TASK_TEXT_BYTES = 1024;

    // Why the entry's texts are refused, naming the text and the bound;
    // empty when they are within it.
    static std::string textFault(TaskEntry const& entry);

private:
    TaskId createTask(TaskEntry entry, SessionId session);
    void runCyclicTask(TaskId id);
    void runTask(TaskId id);
    bool runTaskStartOnSignal(TaskId id);
    void runTaskStart(TaskId id);
    void runTaskMultipleEnd(TaskId id);
    void runTaskOnceEnd(TaskId id);
    void resetTask(TaskId id);
    void signalCyclicTaskEnd(TaskId id);
    void runTasksOfCondition(std::uint32_t condition, void (TaskPool::*run)(TaskId));
    TaskId findTask(TaskEntry const& entry, SessionId session) const;
    // The entries of a project's task list that fit beside the global
    // tasks held already. Each task left out is named in an error line (the
    // first few; then a count), those past the count in one line.
    std::vector<TaskEntry> projectTasksWithin(std::vector<TaskEntry> const& entries) const;
    // Why a cyclic start is refused; empty when it has room.
    std::string cyclicRefusal(SessionId session) const;

    AsyncHandler asyncHandler = [](std::uint16_t, std::function<bool()>) {};
    std::shared_ptr<IScriptContext> context;
    std::function<void()> definitionsAction = [] {};
    std::uint16_t cycleTimeMs = 500;
    std::vector<TaskEntry> definitionEntries;
    std::map<TaskId, std::unique_ptr<Task>> tasks;
    TaskId lastTaskId = 0;
    // A task whose run ends it is destroyed only after its run has returned:
    // the run and its callbacks are still on the stack when it ends.
    TaskId runningTask = 0;
    std::vector<std::unique_ptr<Task>> endedDuringRun;
    LogRepeatLimiter refusalLog;
};

}  // namespace OstrelIot::Scripter
