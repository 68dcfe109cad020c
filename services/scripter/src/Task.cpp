#include "Task.hpp"

#include "ScriptStub.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
    : entry_(std::move(entry)), session_(session), id_(id), context_(std::move(context)) {}

bool Task::loadScript() {
    loaded_ = context_->setScript(entry_.scriptname, entry_.name, id_);
    return loaded_;
}

std::string Task::getEntryPoint() const {
    if (entry_.moduleName.empty() || entry_.functionName.empty()) return {};
    auto parameters = nlohmann::json::array();
    for (auto const& parameter : entry_.parameters) {
        if (!parameter.hasValue) {
            parameters.push_back(nullptr);
            continue;
        }
        std::visit([&parameters](auto const& held) { parameters.push_back(held); }, parameter.value);
    }
    nlohmann::json const call{{"moduleName", entry_.moduleName},
                              {"functionName", entry_.functionName},
                              {"parameters", std::move(parameters)}};
    // Broken UTF-8 from a request is replaced, not thrown on: the call still
    // runs with what could be read.
    return call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Task::startScript() {
    stats.startRun();
    auto const call = getEntryPoint();
    if (!call.empty() &&
        !(ScriptStub::isScriptIdentifier(entry_.moduleName) && ScriptStub::isScriptIdentifier(entry_.functionName))) {
        if (stats.stopRun()) {
            stats.outcomeId = outcomeFailed;
            stats.outcomeText =
                fmt::format("scripter: not a valid function {}.{}", entry_.moduleName, entry_.functionName);
        }
        endCallback(id_);
        return;
    }
    context_->run(
        id_,
        [this](OutComeId outcome, std::string const& text) {
            if (stats.stopRun()) {
                stats.outcomeId = outcome;
                stats.outcomeText = text;
            }
            endCallback(id_);
        },
        call, session_);
}

void Task::resetCtxScript() { context_->resetOne(id_); }

std::string Task::identity() const { return fmt::format("{}_{}_{}", entry_.name, entry_.scriptname, session_); }

}  // namespace OstrelIot::Scripter
