/*
 * Runs script modules as tasks in one script engine and carries their tag reads and writes out to
 * an IScriptTagUpdate. A task passes through setScript (name check, module load, table entry),
 * createScriptTask (its instance) and run, in that order; resetOne or reset takes it out again. A
 * script's native call comes back through the function map or the bulk tag methods to handlers
 * that add currentSession, which run sets. A task whose run fails stays disabled, while a stop
 * only turns runs away.
 */
#include "ScriptContext.hpp"

#include "ScriptStub.hpp"

#include "ostrel/core/LogText.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace OstrelIot::Scripter {

// Shared by the whole process: taken by the constructor, given back by the destructor or by a
// constructor that fails.
std::atomic<bool> ScriptContext::oneInstance{false};

namespace {

// A tag without a value reaches the script side as nullopt; a held value keeps its type.
SystemCallValue toSystemCallValue(TagValue const& value) {
    if (!value.hasValue) return std::nullopt;
    return std::visit([](auto const& held) -> SystemCallValue { return SystemCallVariant{held}; }, value.value);
}

// Whole numbers become doubles, so a script's int32 7 is written as 7.0; the other types pass
// unchanged. No value gives an empty TagValue.
TagValue toTagValue(SystemCallValue const& value) {
    if (!value) return {};
    return std::visit(
        [](auto const& held) -> TagValue {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::int32_t>)
                return TagValue(static_cast<double>(held));
            else
                return TagValue(held);
        },
        *value);
}

// Throws when the value is empty or holds no text, so a native's tag id must be a string.
std::string const& textOf(SystemCallValue const& value) { return std::get<std::string>(value.value()); }

}  // namespace

ScriptContext::ScriptContext(std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<IFileHandling> fileHandling,
                             std::shared_ptr<IPictureNames> pictureNames,
                             std::unique_ptr<ScriptSystemFunctions> systemFunctions, EngineLimits limits)
    : projectHelper(std::move(projectHelper)),
      fileHandling(std::move(fileHandling)),
      pictureNames(std::move(pictureNames)),
      systemFunctions(std::move(systemFunctions)) {
    // The exchange tests and sets in one step, so of two constructors at once only one goes on.
    // This throw stays outside the try below: its catch would clear the mark of the instance that
    // lives.
    if (oneInstance.exchange(true)) {
        throw std::runtime_error(
            "Only one ScriptContext instance allowed. Free other instance before a new one is created");
    }
    // A failed start must not leave the mark set: the next start of the
    // service would fail for good.
    try {
        // The parameters hide the members of the same name and are moved from by now, hence
        // `this->`.
        this->pictureNames->loadPictureNames(this->projectHelper, this->fileHandling);
        // Comes before the natives exist: calling an empty std::function would throw, whereas the
        // defaults answer.
        setDefaultCallBackHandlers();
        interop = std::make_unique<ScriptInterop>(this->projectHelper, this->fileHandling, limits);
        createExternFunctions();
        createGlobalCode();
    } catch (...) {
        oneInstance = false;
        throw;
    }
}

ScriptContext::~ScriptContext() {
    // The engine goes whole below: taking each task's instance out of it
    // first would only run script code once per task.
    scripts.clear();
    // The parsed functions and modules are let go while the interop that made them still exists.
    // The mark goes last, so no new context can start beside an engine that is still being torn
    // down.
    deleteFunction = {};
    prepareFuncFunction = {};
    runPreparedFuncFunction = {};
    runFunction = {};
    createFunction = {};
    globalCode = {};
    stubClasses.clear();
    interop.reset();
    oneInstance = false;
}

// Until an exchange is set, single calls answer with no value and bulk calls with false. Writer
// and registrar are copies of the reader, so each can be replaced on its own.
void ScriptContext::setDefaultCallBackHandlers() {
    tagValueReader = [](SystemCallValues&) -> SystemCallValue { return std::nullopt; };
    tagValueWriter = tagValueReader;
    tagIdRegistrar = tagValueReader;
    tagValuesReader = [](std::unordered_map<std::string, TagValue>&) { return false; };
    tagValuesWriter = [](std::unordered_map<std::string, TagValue> const&) { return false; };
}

void ScriptContext::createExternFunctions() {
    interop->initDataManager(this, this);
    // Each native reaches the member, not its current content: the tag
    // exchange is set after the natives exist.
    functionMap.registerFunction(
        interop->createGetTagValue([this](SystemCallValues& values) { return tagValueReader(values); }));
    functionMap.registerFunction(
        interop->createSetTagValue([this](SystemCallValues& values) { return tagValueWriter(values); }));
    functionMap.registerFunction(
        interop->createRegisterTagIds([this](SystemCallValues& values) { return tagIdRegistrar(values); }));
    interop->registerGetTagValues();
    interop->registerSetTagValues();
    // A failure is logged but does not throw: the context is built all the same.
    if (!systemFunctions->registerSystemFunctions(*interop, functionMap)) {
        spdlog::critical("scripter: error during register native system calls. No scripting is possible.");
    }
}

// Errors here are logged as critical and the constructor still succeeds. The global code runs only
// when it parsed.
void ScriptContext::createGlobalCode() {
    auto const check = [this](ScriptValue const& value) {
        if (value.isError()) {
            spdlog::critical("scripter: Fatal error in createGlobalCode. No script processing possible. {}",
                             interop->getErrorText(value));
        }
    };
    globalCode = interop->parse(ScriptStub::globalCode, ParseKind::Script);
    check(globalCode);
    if (!globalCode.isError()) check(interop->run(globalCode));
    createFunction = interop->parseFnc(ScriptStub::createScriptInstance, ScriptStub::createDeleteParams);
    check(createFunction);
    runFunction = interop->parseFnc(ScriptStub::runScriptInstance, ScriptStub::runParams);
    check(runFunction);
    prepareFuncFunction = interop->parseFnc(ScriptStub::prepareScriptFunc, ScriptStub::runFuncParams);
    check(prepareFuncFunction);
    runPreparedFuncFunction = interop->parseFnc(ScriptStub::runPreparedScriptFunc, ScriptStub::runParams);
    check(runPreparedFuncFunction);
    deleteFunction = interop->parseFnc(ScriptStub::deleteScriptInstance, ScriptStub::createDeleteParams);
    check(deleteFunction);
}

// Neither a parse error nor a run error is reported to the caller, so setScript still accepts the
// task. The module runs only if it parsed.
void ScriptContext::createStubClassEntry(std::string const& script) {
    auto const text = ScriptStub::stubClassCreate(script, script + ".js");
    auto module = interop->parse(text, ParseKind::Module);
    if (module.isError()) {
        spdlog::warn("scripter: create script stub class code for script {} has error {}", script,
                     interop->getErrorText(module));
    } else if (auto result = interop->run(module); result.isError()) {
        spdlog::warn("scripter: create script stub class code for script {} has error {}", script,
                     interop->getErrorText(result));
    }
    // Kept also when it failed: a script is loaded once per context.
    stubClasses.emplace(script, std::move(module));
}

// Returns the reason, or an empty text when the script may be used. The identifier check comes
// first because the name then becomes part of a file path and of generated module text.
std::string ScriptContext::refusalOf(std::string const& script, std::string const& name) {
    if (!ScriptStub::isScriptIdentifier(script)) {
        logRefusedOnce(script, "it is not a valid script name");
        return fmt::format("scripter: not a valid script name {}", script);
    }
    // A loaded script needs no file check and takes no new room, so further tasks of it are
    // accepted even when MAX_SCRIPTS is reached.
    if (hasStubClass(script)) return {};
    // A name without a module file would load as an empty module that stays
    // in the engine for good: a client naming scripts that do not exist
    // would fill the engine's heap.
    bool found = false;
    // A lookup that throws counts as a missing file, so the task is refused and the caller sees no
    // exception.
    try {
        found = fileHandling->exists(interop->getScriptRoot() / (script + ".js"));
    } catch (std::exception const&) {
        found = false;
    }
    auto const notCreated = fmt::format("scripter: try to run not created script code {}::{}", script, name);
    if (!found) {
        logRefusedOnce(script, fmt::format("it has no module file {}.js", script));
        return fmt::format("scripter: there is no script {} (no module file {}.js)", script, script);
    }
    if (stubClasses.size() >= MAX_SCRIPTS) {
        logRefusedOnce(script, fmt::format("{} scripts are loaded already", MAX_SCRIPTS));
        return notCreated;
    }
    return {};
}

// The set bounds both log and memory: the first MAX_REFUSED_NAMES_LOGGED names get one line each,
// the next new name brings the closing line, and later ones nothing. A reset does not empty it.
void ScriptContext::logRefusedOnce(std::string const& script, std::string const& reason) {
    if (refusedNamesLogged.contains(script)) return;
    if (refusedNamesLogged.size() >= MAX_REFUSED_NAMES_LOGGED) {
        if (!refusedNamesLogFull) {
            spdlog::warn("scripter: {} script names were refused; further ones are not logged",
                         MAX_REFUSED_NAMES_LOGGED);
        }
        refusedNamesLogFull = true;
        return;
    }
    refusedNamesLogged.insert(script);
    // The name comes from a request: quoted, with its control characters
    // escaped.
    spdlog::warn("scripter: script {} refused: {}", quotedForLog(script), reason);
}

// A refused task is entered too, with its reason, so that run can hand that reason to the caller.
bool ScriptContext::setScript(std::string const& script, std::string const& name, TaskId id) {
    auto refusal = refusalOf(script, name);
    if (refusal.empty() && !hasStubClass(script)) {
        // The task list may still be loading when a stop holds the runs: its
        // shutdown scripts must load.
        ScriptInterop::HoldExemption loading(*interop);
        createStubClassEntry(script);
    }
    // Read before the refusal is moved into the entry below.
    bool const accepted = refusal.empty();
    // Script "pump" with name "start" is logged as "pump::start". An id already in the table keeps
    // its old entry.
    scripts.try_emplace(id,
                        ScriptInfo{fmt::format("{}::{}", script, name), script, id, std::move(refusal), false, false});
    return accepted;
}

void ScriptContext::createScriptTask(TaskId id) {
    auto const found = scripts.find(id);
    if (found == scripts.end()) {
        spdlog::warn("scripter: try to create an unknown script task instance with task id {}", id);
        return;
    }
    auto& info = found->second;
    // The task then stays without an instance, which run answers with OUTCOME_NOT_RUN.
    if (!info.refusal.empty() || stopping) return;
    ScriptInterop::HoldExemption creating(*interop);
    auto result = interop->runFnc(createFunction, {info.script, std::to_string(id)});
    info.created = !result.isError();
    if (result.isError()) {
        spdlog::warn("scripter: create script instance for script {} has error {}", info.name,
                     interop->getErrorText(result));
    }
}

// Each return follows one call of the callback. OUTCOME_NOT_RUN means the task's code was not
// started, OUTCOME_FAILED that it ended in an error after `started` was called.
void ScriptContext::run(TaskId id, OutcomeCallback const& callback, std::string const& call, SessionId session,
                        std::function<void()> const& started) {
    auto const found = scripts.find(id);
    if (found == scripts.end()) {
        auto const text = fmt::format("scripter: try to run unknown script code with task id {}", id);
        spdlog::warn("{}", text);
        callback(OUTCOME_NOT_RUN, text);
        return;
    }
    auto& info = found->second;
    // Nothing clears this mark on an entry; only resetOne or reset followed by a new setScript
    // gives the id a fresh one.
    if (info.disabled) {
        callback(OUTCOME_NOT_RUN, "task disabled");
        return;
    }
    // Stands before the checks that disable, so a run turned away by a stop or a hold leaves the
    // task usable.
    if (refusesRuns()) {
        // Runs queued behind a stop: each would say the same.
        auto const text = fmt::format("scripter: {} not run: the engine stops", info.name);
        spdlog::debug("{}", text);
        callback(OUTCOME_NOT_RUN, text);
        return;
    }
    if (!info.refusal.empty()) {
        // Logged once when the name was refused.
        info.disabled = true;
        callback(OUTCOME_NOT_RUN, info.refusal);
        return;
    }
    if (!info.created) {
        info.disabled = true;
        auto const text = fmt::format("scripter: try to run not created script code {}", info.name);
        spdlog::warn("{}", text);
        callback(OUTCOME_NOT_RUN, text);
        return;
    }
    // The tag handlers read this member when a script calls them, so it must be set before any
    // code of this run.
    currentSession = session;
    auto const failed = [&](OutComeId outcome, ScriptValue const& result) {
        info.disabled = true;
        auto const text = interop->getErrorText(result);
        spdlog::warn("scripter: run {} error {}", info.name, text);
        callback(outcome, text);
    };
    // A function call is read and its function looked up first: a module
    // that exports no such function runs nothing.
    if (!call.empty()) {
        auto const prepared = interop->runFnc(prepareFuncFunction, {std::to_string(id), call});
        // Reset before the error check, so a failed call leaves no count behind for the next
        // task's run.
        if (loopGuardOn) interop->resetInfiniteCounter();
        if (prepared.isError()) return failed(OUTCOME_NOT_RUN, prepared);
    }
    // Called only once the refusals and the function lookup are past.
    if (started) started();
    auto const result = interop->runFnc(call.empty() ? runFunction : runPreparedFuncFunction, {std::to_string(id)});
    if (loopGuardOn) interop->resetInfiniteCounter();
    if (result.isError()) return failed(OUTCOME_FAILED, result);
    callback(OUTCOME_OK, "ok");
}

// The mark is set first, so refusesRuns answers true before the interop acts on the request.
// Nothing here clears it, and createScriptTask makes no instances from then on.
void ScriptContext::requestStop() {
    stopping = true;
    interop->requestStop();
}

bool ScriptContext::holdRuns() { return interop->holdRuns(); }

void ScriptContext::beginShutdownRuns() { interop->beginShutdownRuns(); }

// A hold lives in the interop alone and leaves `stopping` unset, so instances can still be created
// while runs are refused.
bool ScriptContext::refusesRuns() const { return stopping || interop->refusesRuns(); }

// Clearing `created` makes a second call do nothing. The exemption lets the deletion run while
// runs are held.
void ScriptContext::resetItem(ScriptInfo& info) {
    if (info.created) {
        ScriptInterop::HoldExemption deleting(*interop);
        interop->runFnc(deleteFunction, {info.script, std::to_string(info.taskId)});
    }
    info.created = false;
}

// The script's module stays loaded and still counts towards MAX_SCRIPTS; only reset drops modules.
void ScriptContext::resetOne(TaskId id) {
    auto const found = scripts.find(id);
    if (found == scripts.end()) return;
    resetItem(found->second);
    scripts.erase(found);
}

void ScriptContext::reset() {
    if (!interop) return;
    // The instances are deleted before their modules are let go. With the modules gone, the next
    // setScript loads a script anew.
    for (auto& [id, info] : scripts) resetItem(info);
    scripts.clear();
    stubClasses.clear();
}

// The update is kept by reference, so it must outlive the script calls made through these
// handlers. The session is looked up at each call, not captured here.
void ScriptContext::setScriptTagUpdate(IScriptTagUpdate& update) {
    tagValueReader = [this, &update](SystemCallValues& values) -> SystemCallValue {
        return toSystemCallValue(update.getTagValue(textOf(values.at(0)), currentSession));
    };
    tagValueWriter = [this, &update](SystemCallValues& values) -> SystemCallValue {
        // A call without a second argument writes an empty value.
        auto const value = values.size() > 1 ? toTagValue(values[1]) : TagValue{};
        update.setTagValue(textOf(values.at(0)), value, currentSession);
        // The result of setTagValue is not passed on: it is also false for a write that goes out
        // although the scope does not hold the element. An exception still reaches the caller.
        return SystemCallVariant{true};
    };
    tagIdRegistrar = [this, &update](SystemCallValues& values) -> SystemCallValue {
        // Moved, not copied: the call's texts are counted with the engine's
        // heap once.
        std::vector<std::string> ids;
        ids.reserve(values.size());
        for (auto& value : values) ids.push_back(std::move(std::get<std::string>(value.value())));
        return SystemCallVariant{update.registerTagIds(ids, currentSession)};
    };
}

// The bulk pair works on whole maps: for a read the keys name the elements and the values are
// filled in place.
void ScriptContext::setScriptTagsUpdate(IScriptTagUpdate& update) {
    tagValuesReader = [this, &update](std::unordered_map<std::string, TagValue>& values) {
        return update.getTagValues(values, currentSession);
    };
    tagValuesWriter = [this, &update](std::unordered_map<std::string, TagValue> const& values) {
        return update.setTagValues(values, currentSession);
    };
}

// From here on run resets the counter after each engine call, so the limit applies to a single
// call and not to the sum of many cycles.
void ScriptContext::initInfiniteScriptCheck(std::uint32_t frequency, int limit) {
    interop->initStopInfiniteContext(frequency, limit);
    loopGuardOn = true;
}

// The number selects one of the natives registered in createExternFunctions.
SystemCallValue ScriptContext::runFnc(std::uint32_t functionValue, SystemCallValues& values) {
    return functionMap.run(functionValue, values);
}

// Goes through the member, so an exchange set after the natives were registered takes effect.
bool ScriptContext::getTagValues(std::unordered_map<std::string, TagValue>& values) { return tagValuesReader(values); }

bool ScriptContext::setTagValues(std::unordered_map<std::string, TagValue> const& values) {
    return tagValuesWriter(values);
}

}  // namespace OstrelIot::Scripter
