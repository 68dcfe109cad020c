/*
 * Accepts script and task calls and runs nothing. Starts and stops are shown to the observer and
 * reported as successful at once; task definitions, tag updates and closed sessions are only shown
 * to it. Since no running script is tracked, a stop needs no earlier start.
 */
#pragma once

#include "ostrel/broker/IScripterService.hpp"
#include "ostrel/broker/ISessionClosedHandler.hpp"
#include "ostrel/broker/ITagDefinitionUpdatedHandler.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the script engine: runs no script.
class ScripterStandin : public StandinService,
                        public IScripterService,
                        public ITagUpdatedHandler,
                        public ITagDefinitionUpdatedHandler,
                        public ISessionClosedHandler {
public:
    static std::shared_ptr<IService> create() { return std::shared_ptr<ScripterStandin>(new ScripterStandin); }

    void setTaskDefinitions(std::vector<TaskDefinition> const& definitions) override {
        calls.call("setTaskDefinitions", definitions);
    }
    // A call is told done at once.
    ScriptStart startScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId, std::string const&,
                            Ran ran = {}) override {
        // The unnamed string parameter is not recorded: the tuple holds only the entry and the
        // session.
        calls.call("startScript", entry, sessionId);
        // Runs before the return, so the caller's callback must cope with being called while
        // startScript has not yet given its ScriptStart.
        if (ran) ran({});
        return {};
    }
    bool stopScript(TaskEntry const& entry, std::optional<std::uint32_t> sessionId) override {
        calls.call("stopScript", entry, sessionId);
        // True for any entry, even one that was never started.
        return true;
    }
    void tagsUpdated(TagUpdateBatch const& updates) override { calls.call("tagsUpdated", updates); }
    void tagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        calls.call("tagDefinitionsUpdated", definitions);
    }
    void onSessionClosed(std::uint32_t sessionId) override { calls.call("onSessionClosed", sessionId); }

private:
    ScripterStandin() : StandinService("scripter", "scripter", "Scripts") {}
};

}  // namespace OstrelIot::Standins
