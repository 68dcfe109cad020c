// The engine's front: wires its parts (context, modules, run guards, values,
// natives) and runs scripts, modules and functions under the guards.
#include "Engine.hpp"
#include "EngineValues.hpp"

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Modules.h>
#include <js/SourceText.h>
#include <js/String.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>

namespace OstrelIot::Scripter {

using detail::makeValue;
using detail::sameError;
using detail::takeError;

ScriptInterop::Engine& engineOf(JSContext* cx) {
    return *static_cast<ScriptInterop::Engine*>(JS_GetContextPrivate(cx));
}

ScriptInterop::Engine::Engine(std::shared_ptr<IProjectHelper> projectHelper,
                              std::shared_ptr<IFileHandling> fileHandling, EngineLimits limits)
    : context(detail::heapLimitOf(limits), this), cx(context.cx()), global(&context.global()) {
    {
        JSAutoRealm realm(cx, *global);
        JS_ReportErrorUTF8(cx, "script aborted by heap limit");
        JS::RootedValue error(cx);
        if (!JS_GetPendingException(cx, &error)) error.setUndefined();
        JS_ClearPendingException(cx);
        heapAbortError = std::make_unique<JS::PersistentRootedValue>(cx, error);
    }
    values = std::make_shared<detail::ValueTable>(cx);
    modules = std::make_unique<detail::ModuleLoader>(cx, std::move(projectHelper), std::move(fileHandling), limits);
    runGuard = std::make_unique<detail::RunGuard>(cx, *global, limits);
}

ScriptInterop::Engine::~Engine() {
    // The watchdog goes first: it still asks the context for interrupts.
    runGuard.reset();
    values->clear();
    modules.reset();
    natives.clear();
    heapAbortError.reset();
}

ScriptInterop::ScriptInterop(std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<IFileHandling> fileHandling,
                             EngineLimits limits)
    : engineState(std::make_unique<Engine>(std::move(projectHelper), std::move(fileHandling), limits)) {}

ScriptInterop::~ScriptInterop() = default;

namespace {

// The run's promise reactions, those they queue included, in the order
// they came, within the run's guards: the loop guard, the CPU time and the
// heap count on from the run's start, and a stop ends the queue as it ends
// a script. A script error in a reaction is not the run's; what no script
// can catch (a guard's abort, a stop) ends the run, and false.
bool runReactions(ScriptInterop::Engine& engine) {
    auto* cx = engine.cx;
    auto& guard = *engine.runGuard;
    auto& reactions = engine.context.reactions();
    JS::RootedObject job(cx);
    JS::RootedValue ignored(cx);
    while (!reactions.empty()) {
        if (guard.refusesRuns() && guard.abort == detail::Abort::None) guard.abort = detail::Abort::Stop;
        if (guard.abort != detail::Abort::None || guard.outOfMemory) return false;
        job = reactions.take();
        JSAutoRealm realm(cx, job);
        if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
            if (!JS_IsExceptionPending(cx)) {
                if (guard.abort == detail::Abort::None && !guard.outOfMemory) guard.abort = detail::Abort::Stop;
                return false;
            }
            JS_ClearPendingException(cx);
        }
    }
    return guard.abort == detail::Abort::None && !guard.outOfMemory;
}

template <class Action>
ScriptValue runGuarded(ScriptInterop::Engine& engine, Action action) {
    auto* cx = engine.cx;
    auto& guard = *engine.runGuard;
    JSAutoRealm realm(cx, *engine.global);
    bool const outermost = guard.beginRun();
    // A stop that came before the run began: it does not begin. Looked at
    // after the run counts as running, so a stop from now on interrupts it.
    if (outermost && guard.refusesRuns()) {
        guard.abort = detail::Abort::Stop;
        guard.endRun();
        return takeError(engine);
    }
    JS::RootedValue result(cx);
    bool ok = action(&result);
    if (outermost) {
        // Promise reactions run inside the run, under its guards; a failed
        // run's reactions go with it.
        if (ok) ok = runReactions(engine);
        if (!ok) engine.context.reactions().clear();
    }
    // One statement may have made a large thing after the last look at the
    // heap (a long text, an array's elements): the run that holds it past
    // the limit ends with the heap error. A young thing holding much beside
    // took the run at least a millisecond to fill; shorter runs, the cyclic
    // tasks' usual ones, skip the minor collection.
    constexpr std::int64_t youngCheckNanoseconds = 1'000'000;
    if (ok && outermost && guard.stopIfOverHeapLimit(guard.runCpuNanoseconds() >= youngCheckNanoseconds)) {
        ok = false;
    }
    guard.endRun();
    if (!ok) return takeError(engine);
    return makeValue(engine, result, false);
}

}  // namespace

ScriptValue ScriptInterop::parse(std::string_view source, ParseKind kind) {
    auto& engine = *engineState;
    if (illCodeFormat(source)) return createCommonError("ill UTF8 source code format");
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue parsed(cx);
    JS::RootedScript script(cx);
    bool ok = false;
    detail::SlotKind slotKind = detail::SlotKind::Plain;
    if (kind == ParseKind::Module) {
        JSObject* module = engine.modules->compile(std::string(source), nullptr);
        if (module != nullptr) {
            parsed.setObject(*module);
            slotKind = detail::SlotKind::Module;
            ok = true;
        }
    } else {
        JS::CompileOptions options(cx);
        JS::SourceText<mozilla::Utf8Unit> text;
        if (text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
            script = JS::Compile(cx, options, text);
            if (script != nullptr) {
                slotKind = detail::SlotKind::Script;
                ok = true;
            }
        }
    }
    if (!ok) {
        auto error = takeError(engine);
        spdlog::warn("scripter: parsing error {}", getErrorText(error));
        return error;
    }
    if (slotKind == detail::SlotKind::Script) return detail::makeScriptValue(engine, script);
    return makeValue(engine, parsed, false, slotKind);
}

ScriptValue ScriptInterop::parseFnc(std::string_view body, std::string_view parameters) {
    auto& engine = *engineState;
    if (illCodeFormat(body) || illCodeFormat(parameters)) return createCommonError("ill UTF8 source code format");
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    std::vector<std::string> names;
    std::string_view rest = parameters;
    while (!rest.empty()) {
        auto const comma = rest.find(',');
        auto name = rest.substr(0, comma);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!name.empty()) names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    std::vector<char const*> argumentNames;
    for (auto const& name : names) argumentNames.push_back(name.c_str());
    JS::CompileOptions options(cx);
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::RootedValue function(cx);
    if (text.init(cx, body.data(), body.size(), JS::SourceOwnership::Borrowed)) {
        JS::RootedObjectVector environment(cx);
        JSFunction* compiled =
            JS::CompileFunction(cx, environment, options, "", argumentNames.size(), argumentNames.data(), text);
        if (compiled != nullptr) function.setObject(*JS_GetFunctionObject(compiled));
    }
    if (function.isUndefined()) return takeError(engine);
    return makeValue(engine, function, false);
}

ScriptValue ScriptInterop::run(ScriptValue const& code) {
    auto& engine = *engineState;
    auto* cx = engine.cx;
    // An error (of a failed parse, say) runs to itself, so the caller
    // reports what went wrong in the first place.
    if (code.isError()) return sameError(engine, code);
    auto const kind = engine.values->kind(code.handle());
    JS::RootedValue value(cx, engine.values->get(code.handle()));
    if (kind == detail::SlotKind::Script) {
        JS::RootedScript script(cx, engine.values->script(code.handle()));
        return runGuarded(engine, [&](JS::MutableHandleValue result) { return JS_ExecuteScript(cx, script, result); });
    }
    if (kind == detail::SlotKind::Module) {
        JS::RootedObject module(cx, &value.toObject());
        return runGuarded(engine, [&](JS::MutableHandleValue result) {
            if (!JS::ModuleInstantiate(cx, module)) return false;
            if (!JS::ModuleEvaluate(cx, module, result)) return false;
            if (result.isObject()) {
                JS::RootedObject promise(cx, &result.toObject());
                if (!JS::ThrowOnModuleEvaluationFailure(cx, promise, JS::ThrowModuleErrorsSync)) return false;
            }
            result.setUndefined();
            return true;
        });
    }
    return createCommonError("not a parsed script or module");
}

ScriptValue ScriptInterop::runFnc(ScriptValue const& function, std::vector<std::string> const& arguments) {
    auto& engine = *engineState;
    auto* cx = engine.cx;
    if (function.isError()) return sameError(engine, function);
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue callee(cx, engine.values->get(function.handle()));
    JS::RootedValueVector values(cx);
    for (auto const& argument : arguments) {
        JSString* string = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(argument.data(), argument.size()));
        if (string == nullptr || !values.append(JS::StringValue(string))) return takeError(engine);
    }
    return runGuarded(engine, [&](JS::MutableHandleValue result) {
        return JS::Call(cx, JS::UndefinedHandleValue, callee, JS::HandleValueArray(values), result);
    });
}

// --- Guards and stops: the run guard's ------------------------------------

void ScriptInterop::initStopInfiniteContext(std::uint32_t frequency, int limit) {
    engineState->runGuard->setLoopGuard(frequency, limit);
}

void ScriptInterop::resetStopInfiniteContext() { engineState->runGuard->clearLoopGuard(); }

void ScriptInterop::resetInfiniteCounter() { engineState->runGuard->resetLoopCounter(); }

void ScriptInterop::requestStop() { engineState->runGuard->requestStop(); }

bool ScriptInterop::holdRuns() { return engineState->runGuard->holdRuns(); }

void ScriptInterop::beginShutdownRuns() { engineState->runGuard->beginShutdownRuns(); }

bool ScriptInterop::refusesRuns() const { return engineState->runGuard->refusesRuns(); }

ScriptInterop::HoldExemption::HoldExemption(ScriptInterop& interop) : interop(interop) {
    interop.engineState->runGuard->addHoldExemption();
}

ScriptInterop::HoldExemption::~HoldExemption() { interop.engineState->runGuard->removeHoldExemption(); }

void ScriptInterop::requestGuardCheck() { engineState->runGuard->requestCheck(); }

std::size_t ScriptInterop::heapBytes() {
    JSAutoRealm realm(engineState->cx, *engineState->global);
    return engineState->runGuard->heapBytes(true);
}

int ScriptInterop::infiniteCounter() const { return engineState->runGuard->loopCounter(); }

std::filesystem::path ScriptInterop::getScriptRoot() const { return engineState->modules->scriptRoot(); }

// --- Fatal engine errors ----------------------------------------------------

std::string ScriptInterop::fatalErrorText(int code) {
    static std::map<int, std::string_view> const fatalErrorMap = {
        {10, "scripter: out of memory error {}"},
        {12, "scripter: reference count limit exceeded error {}"},
        {13, "scripter: disabled byte code error {}"},
        {14, "scripter: GC unterminated loops error {}"},
        {120, "scripter: failed by internal assertion error {}"},
    };
    auto const found = fatalErrorMap.find(code);
    return fmt::format(fmt::runtime(found != fatalErrorMap.end() ? found->second : "scripter: unknown fatal error {}"),
                       code);
}

void ScriptInterop::fatal(int code) {
    spdlog::critical(fatalErrorText(code));
    spdlog::default_logger()->flush();
    // The other services' threads still run: leave without running static
    // destructors under them.
    std::_Exit(70);
}

}  // namespace OstrelIot::Scripter
