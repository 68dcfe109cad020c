/*
 * Carries one script task through its runs and reports how each went. A run opens the statistics,
 * turns the entry into a JSON call and hands it to the script context with two callbacks, one for
 * the end and one that tells a waiting caller early. Whichever callback comes first takes the
 * outcome pointer, so the caller is told once. The end callback comes last, after the statistics
 * are closed.
 */
#include "Task.hpp"

#include "ScriptStub.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace OstrelIot::Scripter {

bool TaskStats::startRun() {
    if (running) return false;
    ++cycles;
    start = clock();
    outcomeId = 0;
    outcomeText.clear();
    running = true;
    return true;
}

bool TaskStats::stopRun() {
    if (!running) return false;
    duration = clock() - start;
    running = false;
    return true;
}

Task::Task(TaskEntry entry, SessionId session, TaskId id, std::shared_ptr<IScriptContext> context)
    : taskEntry(std::move(entry)), scope(session), taskId(id), context(std::move(context)) {}

bool Task::loadScript() {
    scriptLoaded = context->setScript(taskEntry.scriptname, taskEntry.name, taskId);
    return scriptLoaded;
}

std::string Task::getEntryPoint() const {
    if (taskEntry.moduleName.empty() || taskEntry.functionName.empty()) return {};
    auto parameters = nlohmann::json::array();
    for (auto const& parameter : taskEntry.parameters) {
        // A parameter without a value still takes its place as null, so the later ones keep their
        // positions: 5, no value, "a" becomes [5,null,"a"].
        if (!parameter.hasValue) {
            parameters.push_back(nullptr);
            continue;
        }
        std::visit([&parameters](auto const& held) { parameters.push_back(held); }, parameter.value);
    }
    nlohmann::json const call{{"moduleName", taskEntry.moduleName},
                              {"functionName", taskEntry.functionName},
                              {"parameters", std::move(parameters)}};
    // Broken UTF-8 from a request is replaced, not thrown on: the call still
    // runs with what could be read.
    return call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Task::startScript() {
    stats.startRun();
    auto const call = getEntryPoint();
    // Names are checked only when there is a call; the script's own program has an empty one. A
    // refusal goes through ended() as well, so the run opened above is closed and the pool gets
    // its end callback.
    if (!call.empty() && !(ScriptStub::isScriptIdentifier(taskEntry.moduleName) &&
                           ScriptStub::isScriptIdentifier(taskEntry.functionName))) {
        return ended(OUTCOME_NOT_RUN, fmt::format("scripter: not a valid function {}.{}", taskEntry.moduleName,
                                                 taskEntry.functionName));
    }
    context->run(
        taskId, [this](OutComeId outcome, std::string const& text) { ended(outcome, text); }, call, scope,
        [this] {
            // Its caller is told now: a script that runs for long is not
            // waited for.
            if (auto const told = std::exchange(outcome, nullptr)) told->tell({});
        });
}

void Task::ended(OutComeId outcomeId, std::string const& text) {
    if (stats.stopRun()) {
        stats.outcomeId = outcomeId;
        stats.outcomeText = text;
    }
    if (auto const told = std::exchange(outcome, nullptr)) {
        // The engine's own texts name it for the log; its caller asked it.
        constexpr std::string_view OWN_PREFIX = "scripter: ";
        std::string_view reason = text;
        if (reason.starts_with(OWN_PREFIX)) reason.remove_prefix(OWN_PREFIX.size());
        told->tell({outcomeId == OUTCOME_NOT_RUN ? std::string(reason) : std::string()});
    }
    // Stays last: the pool's callback may take this task out of its map.
    endCallback(taskId);
}

void Task::resetCtxScript() { context->resetOne(taskId); }

std::string Task::identity() const { return fmt::format("{}_{}_{}", taskEntry.name, taskEntry.scriptname, scope); }

}  // namespace OstrelIot::Scripter
