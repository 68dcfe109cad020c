/*
 * Keeps the script tasks by id and drives them from creation to removal. Project lists and
 * operator starts both create tasks here; a task then either runs once and is removed by its end
 * callback, or is handed to the async handler and runs each period. A stop only sets a flag on a
 * cyclic task, which its next cycle reads before it would run. Since a task can be removed while
 * its own run is on the stack, the running id and a holding list delay its destruction until the
 * outermost run returns.
 */
#include "TaskPool.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace OstrelIot::Scripter {

TaskPool::TaskPool(std::shared_ptr<IScriptContext> context) : context(std::move(context)) {}

TaskPool::~TaskPool() = default;

void TaskPool::setScriptTagExchange(IScriptTagUpdate& update) {
    context->setScriptTagUpdate(update);
    context->setScriptTagsUpdate(update);
}

// The check stays on when its key is missing or holds another kind of value. A number turns it off
// at 0 or below, a text when it is not among the valid bool strings. Off means the context is
// never asked to set it up; on without further keys passes 10000 and 100.
void TaskPool::setScriptConfig(ConfigurationMap const& configuration) {
    bool guardOn = true;
    if (auto const found = configuration.find("scriptInfiniteCheck"); found != configuration.end()) {
        auto const& value = found->second;
        if (value.isText())
            guardOn = ConfigurationHelper::VALID_BOOL_STRINGS.contains(value.get<std::string>());
        else if (value.isNumber())
            guardOn = value.get<double>() > 0;
        else if (value.isBool())
            guardOn = value.get<bool>();
    }
    if (!guardOn) return;
    auto const frequency =
        ConfigurationHelper::readNumberDefault<std::uint32_t>(configuration, "scriptInfiniteFreq", 10000);
    auto const limit = ConfigurationHelper::readNumberDefault<int>(configuration, "scriptInfiniteLock", 100);
    context->initInfiniteScriptCheck(frequency, limit);
}

TaskId TaskPool::createTask(TaskEntry entry, SessionId session) {
    // Id 0 is skipped when the counter comes to it, because findTask() returns 0 for no match and
    // runningTask uses 0 for no run.
    TaskId const id = ++lastTaskId == 0 ? ++lastTaskId : lastTaskId;
    auto task = std::make_unique<Task>(std::move(entry), session, id, context);
    // A task whose script was refused gets no script task in the context but still enters the
    // pool, so callers can find it by the returned id and ask loaded().
    if (task->loadScript()) context->createScriptTask(id);
    spdlog::debug("scripter: task {} created from script {}", task->entry().name, task->entry().scriptname);
    tasks.try_emplace(id, std::move(task));
    return id;
}

std::string TaskPool::textFault(TaskEntry const& entry) {
    std::pair<char const*, std::string const*> const texts[] = {{"name", &entry.name},
                                                                {"scriptname", &entry.scriptname},
                                                                {"moduleName", &entry.moduleName},
                                                                {"functionName", &entry.functionName}};
    for (auto const& [key, text] : texts) {
        // The bound is inclusive: 1024 bytes pass, 1025 are refused. The first text over it, in
        // the order of the table, is the one named.
        if (text->size() > MAX_TASK_TEXT_BYTES) {
            return fmt::format("\"{}\" takes {} bytes, at most {}", key, text->size(), MAX_TASK_TEXT_BYTES);
        }
    }
    return {};
}

std::vector<TaskEntry> TaskPool::projectTasksWithin(std::vector<TaskEntry> const& entries) const {
    // A list of thousands of broken tasks gets a few lines and a count.
    constexpr std::size_t MAX_LEFT_OUT_LINES = 10;
    // Tasks of an earlier list that are still ending keep no room.
    auto const held = static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), [](auto const& task) {
        return task.second->session() == GLOBAL_SESSION && !task.second->stopFlag;
    }));
    // The inner minimum keeps the unsigned subtraction from wrapping: 3 held tasks leave room for
    // 253, and 256 or more leave none.
    auto const room = MAX_PROJECT_TASKS - std::min(held, MAX_PROJECT_TASKS);
    std::size_t faulty = 0;
    std::size_t pastCount = 0;
    std::vector<TaskEntry> kept;
    kept.reserve(std::min(entries.size(), room));
    for (auto const& entry : entries) {
        if (auto const fault = textFault(entry); !fault.empty()) {
            // Faulty entries are sorted out before the room is looked at, so they use none of it.
            // With 12 of them, 10 get a line each and the closing line counts 2 more.
            if (++faulty <= MAX_LEFT_OUT_LINES) {
                spdlog::error("scripter: task {} of script {} is left out: {}", quotedForLog(entry.name),
                              quotedForLog(entry.scriptname), fault);
            }
            continue;
        }
        if (kept.size() >= room) {
            ++pastCount;
            continue;
        }
        kept.push_back(entry);
    }
    if (faulty > MAX_LEFT_OUT_LINES) {
        spdlog::error("scripter: {} more tasks are left out: their texts take more than {} bytes",
                      faulty - MAX_LEFT_OUT_LINES, MAX_TASK_TEXT_BYTES);
    }
    if (pastCount > 0) {
        spdlog::error("scripter: {} tasks of the project's task list are left out: at most {} tasks run", pastCount,
                      MAX_PROJECT_TASKS);
    }
    return kept;
}

void TaskPool::startTask(std::filesystem::path const&, TaskEntry entry, SessionId session,
                         std::shared_ptr<void const> place, CallOutcomePtr outcome) {
    // Refers to the outcome parameter itself, so it serves only the early returns; further down
    // the pointer is moved into the task, which then does the telling.
    auto const tell = [&outcome](std::string refusal) {
        if (outcome) outcome->tell({std::move(refusal)});
    };
    // Behind a stop nothing new starts.
    if (context->refusesRuns()) return tell("the script engine stops, the script was not run");
    if (auto const fault = textFault(entry); !fault.empty()) {
        if (auto const note = refusalLog.admit("task texts")) {
            spdlog::warn("scripter: script {} of picture {} refused for session {}: {}{}",
                         quotedForLog(entry.scriptname), quotedForLog(entry.name), session, fault, *note);
        }
        return tell(fault);
    }
    // Running already: what was asked is done.
    if (entry.condition != CONDITION_SINGLE_CALL && findTask(entry, session) != 0) return tell({});
    if (entry.condition == CONDITION_CYCLIC) {
        if (auto const refusal = cyclicRefusal(session); !refusal.empty()) {
            if (auto const note = refusalLog.admit(refusal)) {
                spdlog::warn("scripter: cyclic script {} of picture {} refused for session {}: {}{}",
                             quotedForLog(entry.scriptname), quotedForLog(entry.name), session, refusal, *note);
            }
            return tell(refusal);
        }
    }
    // An operator's task takes the project's cycle time whatever its entry says. This and the copy
    // of the condition must come before createTask(), which moves the entry away.
    entry.intervall = cycleTimeMs;
    auto const condition = entry.condition;
    auto const id = createTask(std::move(entry), session);
    auto& task = *tasks.at(id);
    task.outcome = std::move(outcome);
    // A refused script (its refusal was logged once) is not kept: an
    // operator's cyclic task of it would cycle for nothing until the session
    // ends. Its one run says why it was refused and ends it.
    if (!task.loaded()) {
        runTask(id);
        return;
    }
    task.place = std::move(place);
    if (condition == CONDITION_CYCLIC)
        runCyclicTask(id);
    else
        runTask(id);
}

// The session's bound is looked at first, then the one for all sessions: with 16 cyclic tasks in a
// session its 17th is refused. A task flagged to stop counts until its next cycle removes it.
std::string TaskPool::cyclicRefusal(SessionId session) const {
    std::size_t inSession = 0;
    std::size_t inAll = 0;
    for (auto const& [id, task] : tasks) {
        if (task->entry().condition != CONDITION_CYCLIC) continue;
        ++inAll;
        if (task->session() == session) ++inSession;
    }
    if (inSession >= MAX_CYCLIC_TASKS_PER_SESSION) {
        return fmt::format("{} cyclic tasks run in that session already", MAX_CYCLIC_TASKS_PER_SESSION);
    }
    if (inAll >= MAX_CYCLIC_TASKS) return fmt::format("{} cyclic tasks run already", MAX_CYCLIC_TASKS);
    return {};
}

TaskId TaskPool::findTask(TaskEntry const& entry, SessionId session) const {
    auto const wanted = fmt::format("{}_{}_{}", entry.name, entry.scriptname, session);
    for (auto const& [id, task] : tasks) {
        if (task->identity() == wanted) return id;
    }
    return 0;
}

void TaskPool::runCyclicTask(TaskId id) {
    auto& task = *tasks.at(id);
    // The callback is set before scheduling because the handler starts the first cycle at once.
    // The job keeps the id, not the task, and looks it up anew each period, as the task may be
    // gone by then.
    task.endCallback = [this](TaskId ended) { runTaskMultipleEnd(ended); };
    asyncHandler(task.entry().intervall, [this, id] { return runTaskStartOnSignal(id); });
}

bool TaskPool::runTaskStartOnSignal(TaskId id) {
    // A cycle outliving its task (a second task list cycles a task twice)
    // ends quietly.
    auto const found = tasks.find(id);
    if (found == tasks.end()) return false;
    if (found->second->stopFlag) {
        resetTask(id);
        return false;
    }
    runTaskStart(id);
    return true;
}

void TaskPool::runTask(TaskId id) {
    tasks.at(id)->endCallback = [this](TaskId ended) { runTaskOnceEnd(ended); };
    runTaskStart(id);
}

void TaskPool::runTaskStart(TaskId id) {
    auto& task = *tasks.at(id);
    spdlog::trace("scripter: task {}-{} run", task.entry().name, id);
    // Runs can nest: if task 4 starts task 7, the running id goes 4, 7, 4, 0. Ended tasks are
    // destroyed only when the outermost run is back, since an inner one returns into code of the
    // outer task.
    auto const outer = runningTask;
    runningTask = id;
    task.startScript();
    runningTask = outer;
    if (outer == 0) endedDuringRun.clear();
}

void TaskPool::runTaskMultipleEnd(TaskId id) {
    auto const& task = *tasks.at(id);
    if (spdlog::should_log(spdlog::level::trace)) {
        spdlog::trace("scripter: task {}-{} cycles {} outcome {} id {} dur {} start {} msec", task.entry().name, id,
                      task.stats.cycles, task.stats.outcomeText, task.stats.outcomeId, task.stats.duration,
                      task.stats.start);
    }
    spdlog::trace("scripter: task {}-{} end", task.entry().name, id);
}

void TaskPool::runTaskOnceEnd(TaskId id) {
    // The trace lines read the task, so they come before its removal.
    runTaskMultipleEnd(id);
    resetTask(id);
}

void TaskPool::resetTask(TaskId id) {
    auto found = tasks.find(id);
    if (found == tasks.end()) return;
    found->second->resetCtxScript();
    // The task leaves the map at once, so lookups no longer find it. With no run on the stack it
    // is destroyed on return; otherwise the holding list takes it over.
    auto task = std::move(found->second);
    tasks.erase(found);
    if (runningTask != 0) endedDuringRun.push_back(std::move(task));
}

void TaskPool::signalCyclicTaskEnd(TaskId id) { tasks.at(id)->stopFlag = true; }

TaskId TaskPool::signalTaskEnd(TaskEntry const& entry, SessionId session) {
    auto const id = findTask(entry, session);
    if (id != 0) signalCyclicTaskEnd(id);
    return id;
}

void TaskPool::signalTasksEnd(SessionId session) {
    for (auto const& [id, task] : tasks) {
        if (task->session() == session) task->stopFlag = true;
    }
}

std::vector<TaskId> TaskPool::tasksOfCondition(std::uint32_t condition) const {
    std::vector<TaskId> ids;
    for (auto const& [id, task] : tasks) {
        if (task->entry().condition == condition) ids.push_back(id);
    }
    return ids;
}

void TaskPool::runTasksOfCondition(std::uint32_t condition, void (TaskPool::*run)(TaskId)) {
    // Works on a copy of the ids, because a single run erases its task from the map. The check for
    // each id passes over tasks that an earlier run in this loop has ended.
    for (auto const id : tasksOfCondition(condition)) {
        if (tasks.contains(id)) (this->*run)(id);
    }
}

void TaskPool::endProjectTasks() {
    // Ids are collected first, since resetTask() erases from the map this loop walks.
    std::vector<TaskId> ending;
    for (auto const& [id, task] : tasks) {
        if (task->session() == GLOBAL_SESSION && !task->stopFlag) ending.push_back(id);
    }
    for (auto const id : ending) {
        // A cyclic task ends at its next cycle, as at a stop; the others
        // (shutdown scripts waiting for the stop) go now.
        if (tasks.at(id)->entry().condition == CONDITION_CYCLIC || id == runningTask) {
            signalCyclicTaskEnd(id);
        } else {
            resetTask(id);
        }
    }
}

// A list replaces the one before: a second list with the same tasks would
// otherwise run each of them twice.
void TaskPool::newTaskDefinition(std::filesystem::path const&, TaskDefinition const& definition) {
    // Must precede projectTasksWithin(): cyclic tasks of the old list are then flagged and leave
    // their room to the new one.
    endProjectTasks();
    // Applies to operator tasks started from now on; cyclic ones already scheduled keep their
    // period.
    cycleTimeMs = definition.scriptCycleTimer;
    definitionEntries = projectTasksWithin(definition.tasks);
    for (auto const& entry : definitionEntries) createTask(entry, GLOBAL_SESSION);
    // The action is taken out and cleared before the call, so startup scripts run for one list
    // only unless armed again. They run before the cyclic tasks are scheduled.
    auto action = std::move(definitionsAction);
    definitionsAction = [] {};
    action();
    runTasksOfCondition(CONDITION_CYCLIC, &TaskPool::runCyclicTask);
}

void TaskPool::runStartupOnDefinitions() {
    // Only arms the action; the startup tasks exist once the next list has been read, and run
    // then.
    definitionsAction = [this] { runTasksOfCondition(CONDITION_STARTUP, &TaskPool::runTask); };
}

void TaskPool::doShutdown() {
    context->beginShutdownRuns();
    // Cyclic tasks are only flagged here and go at their next cycle, while the shutdown scripts
    // below run one after another within this call.
    for (auto const id : tasksOfCondition(CONDITION_CYCLIC)) signalCyclicTaskEnd(id);
    for (auto const id : tasksOfCondition(CONDITION_SHUTDOWN)) {
        if (!tasks.contains(id)) continue;
        // The stop ended an earlier shutdown script that outlasted its wait:
        // the project's last steps are left undone, which its operators
        // must learn.
        if (context->refusesRuns()) {
            // The entry belongs to the task, so it is read before runTask(), whose end callback
            // removes the task.
            auto const& entry = tasks.at(id)->entry();
            spdlog::warn("scripter: shutdown script {}::{} not run: the engine stops", entry.scriptname, entry.name);
        }
        runTask(id);
    }
}

}  // namespace OstrelIot::Scripter
