#pragma once

#include "ScriptTypes.hpp"

#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/script-engine/FunctionMap.hpp"
#include "ostrel/script-engine/IScriptInterop.hpp"
#include "ostrel/script-engine/PictureNames.hpp"
#include "ostrel/script-engine/ScriptInterop.hpp"
#include "ostrel/script-engine/ScriptSystemFunctions.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace OstrelIot::Scripter {

// What tasks and the task pool ask of the script context.
class IScriptContext {
public:
    virtual ~IScriptContext() = default;
    // False when the script is refused (no module file, not a valid name,
    // too many scripts): the task can never run.
    virtual bool setScript(std::string const& script, std::string const& name, TaskId id) = 0;
    virtual void createScriptTask(TaskId id) = 0;
    // `call` is empty for the script's program, else the JSON function call
    // made by Task::getEntryPoint. The callback is called exactly once,
    // before run returns.
    // `started`, when given, is called once nothing can keep the script
    // from running any more (a called function is known to exist), right
    // before its code runs; never for a run that ends OUTCOME_NOT_RUN.
    virtual void run(TaskId id, OutcomeCallback const& callback, std::string const& call, SessionId session,
                     std::function<void()> const& started = {}) = 0;
    virtual void resetOne(TaskId id) = 0;
    virtual void reset() = 0;
    virtual void setScriptTagUpdate(IScriptTagUpdate& update) = 0;
    virtual void initInfiniteScriptCheck(std::uint32_t frequency, int limit) = 0;
    virtual void setScriptTagsUpdate(IScriptTagUpdate& update) = 0;
    // The operations for another thread, a stop's. requestStop ends the
    // running script and refuses every later run. holdRuns does the same
    // until beginShutdownRuns (on the scripter thread, before the shutdown
    // scripts); false when those had begun.
    virtual void requestStop() = 0;
    virtual bool holdRuns() = 0;
    virtual void beginShutdownRuns() = 0;
    virtual bool refusesRuns() const = 0;
};

// The one engine context of the process with the script instances of all
// tasks. The engine belongs to one thread: build, use and destroy the script
// context on the scripter thread.
class ScriptContext final : public IScriptContext, public IScriptInterop, public IScriptTagInterop {
public:
    // Throws std::runtime_error while another script context exists.
    ScriptContext(std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<IFileHandling> fileHandling,
                  std::shared_ptr<IPictureNames> pictureNames, std::unique_ptr<ScriptSystemFunctions> systemFunctions,
                  EngineLimits limits = {});
    ~ScriptContext() override;
    ScriptContext(ScriptContext const&) = delete;
    ScriptContext& operator=(ScriptContext const&) = delete;

    bool setScript(std::string const& script, std::string const& name, TaskId id) override;
    void createScriptTask(TaskId id) override;
    void run(TaskId id, OutcomeCallback const& callback, std::string const& call, SessionId session,
             std::function<void()> const& started = {}) override;
    void resetOne(TaskId id) override;
    void reset() override;
    void setScriptTagUpdate(IScriptTagUpdate& update) override;
    void initInfiniteScriptCheck(std::uint32_t frequency, int limit) override;
    void setScriptTagsUpdate(IScriptTagUpdate& update) override;

    SystemCallValue runFnc(std::uint32_t functionValue, SystemCallValues& values) override;
    bool getTagValues(std::unordered_map<std::string, TagValue>& values) override;
    bool setTagValues(std::unordered_map<std::string, TagValue> const& values) override;

    bool hasStubClass(std::string const& script) const { return stubClasses.contains(script); }

    void requestStop() override;
    bool holdRuns() override;
    void beginShutdownRuns() override;
    bool refusesRuns() const override;

    // Script modules loaded at most: each stays in the engine for the
    // context's life.
    static constexpr std::size_t MAX_SCRIPTS = 1000;
    // Refused script names logged at most; a name is logged once.
    static constexpr std::size_t MAX_REFUSED_NAMES_LOGGED = 100;

private:
    struct ScriptInfo {
        std::string name;  // "<script>::<task name>", for log lines and outcome texts
        std::string script;
        TaskId taskId = 0;
        // Why the script cannot run (the outcome of every run); empty when
        // it is loaded.
        std::string refusal;
        bool created = false;
        bool disabled = false;
    };

    void setDefaultCallBackHandlers();
    void createExternFunctions();
    void createGlobalCode();
    void createStubClassEntry(std::string const& script);
    // Why a script name is refused, empty when it may be loaded.
    std::string refusalOf(std::string const& script, std::string const& name);
    void logRefusedOnce(std::string const& script, std::string const& reason);
    void resetItem(ScriptInfo& info);

    using TagFunction = std::function<SystemCallValue(SystemCallValues&)>;
    TagFunction tagValueReader;
    TagFunction tagValueWriter;
    TagFunction tagIdRegistrar;
    std::function<bool(std::unordered_map<std::string, TagValue>&)> tagValuesReader;
    std::function<bool(std::unordered_map<std::string, TagValue> const&)> tagValuesWriter;

    std::shared_ptr<IProjectHelper> projectHelper;
    std::shared_ptr<IFileHandling> fileHandling;
    std::shared_ptr<IPictureNames> pictureNames;
    std::unique_ptr<ScriptSystemFunctions> systemFunctions;
    // Declared after the callables it reaches and before the values it owns:
    // destroyed after every ScriptValue below.
    std::unique_ptr<ScriptInterop> interop;
    FunctionMap functionMap;
    std::map<TaskId, ScriptInfo> scripts;
    std::unordered_map<std::string, ScriptValue> stubClasses;
    ScriptValue globalCode;
    ScriptValue createFunction;
    ScriptValue runFunction;
    ScriptValue prepareFuncFunction;
    ScriptValue runPreparedFuncFunction;
    ScriptValue deleteFunction;
    // Names from operators' requests: a name is refused without reaching
    // the engine and logged once, and the names remembered are bounded.
    std::unordered_set<std::string> refusedNamesLogged;
    bool refusedNamesLogFull = false;
    bool loopGuardOn = false;
    std::atomic<bool> stopping{false};
    SessionId currentSession = GLOBAL_SESSION;

    static std::atomic<bool> oneInstance;
};

}  // namespace OstrelIot::Scripter
