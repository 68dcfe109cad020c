#include "Engine.hpp"
#include "ModuleSource.hpp"

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/Modules.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <utf8.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace OstrelIot::Scripter {

namespace {

// The engine is initialised once per process and shut down when the process
// ends (it cannot be initialised again after a shutdown); its helper threads
// must be gone before its static locks are destroyed.
void initEngineOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!JS_Init()) ScriptInterop::fatal(1);
        std::atexit([] { JS_ShutDown(); });
    });
}

JSClass const globalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// The engine measures its recursion against the thread's stack: give it the
// stack of the calling thread less a margin for native frames.
std::size_t threadStackQuota() {
    std::size_t size = 8u << 20;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        std::size_t stackSize = 0;
        if (pthread_attr_getstacksize(&attributes, &stackSize) == 0 && stackSize > 0) size = stackSize;
        pthread_attr_destroy(&attributes);
    }
    return size - std::max<std::size_t>(size / 4, 64u << 10);
}

// The GC heap may not grow below what the engine itself needs to start.
constexpr std::size_t minimumHeapBytes = std::size_t{16} << 20;

std::string toUtf8(JSContext* cx, JSString* string) {
    if (string == nullptr) return {};
    JS::RootedString rooted(cx, string);
    JSLinearString* linear = JS_EnsureLinearString(cx, rooted);
    if (linear == nullptr) return {};
    std::string text(JS::GetDeflatedUTF8StringLength(linear), '\0');
    JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(text.data(), text.size()));
    return text;
}

std::int64_t cpuNanoseconds(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool onInterrupt(JSContext* cx) {
    auto& engine = engineOf(cx);
    // The engine also looks for interrupts in its own code between runs
    // (a conversion to text, for example): a tick there counts for no run.
    if (engine.runDepth.load() == 0) {
        engine.pendingTicks = 0;
        return true;
    }
    if (engine.refusesRuns()) {
        engine.abort = detail::Abort::Stop;
        return false;
    }
    // A script may catch the engine's out-of-memory error and go on
    // allocating: stop it here, where no script can intervene.
    if (engine.outOfMemory) {
        engine.abort = detail::Abort::Heap;
        return false;
    }
    if (engine.heapCheckDue.exchange(false) && engine.stopIfOverHeapLimit(true)) return false;
    auto const ticks = engine.pendingTicks.exchange(0);
    if (ticks > 0 && engine.guard) {
        auto& guard = *engine.guard;
        // Tick by tick: the (limit + 1)-th of a run stops it.
        if (static_cast<std::int64_t>(guard.counter) + ticks <= guard.limit) {
            guard.counter += ticks;
            return true;
        }
        spdlog::warn("scripter: infinite script abort done");
        guard.counter = 0;
        engine.abort = detail::Abort::Infinite;
        return false;
    }
    return true;
}

void onOutOfMemory(JSContext* cx, void*) {
    engineOf(cx).outOfMemory = true;
    JS_RequestInterruptCallback(cx);
}

JSObject* resolveModule(JSContext* cx, JS::HandleValue referencingPrivate, JS::HandleObject moduleRequest);

}  // namespace

ScriptInterop::Engine& engineOf(JSContext* cx) {
    return *static_cast<ScriptInterop::Engine*>(JS_GetContextPrivate(cx));
}

void ScriptInterop::Engine::watchdogLoop() {
    // The heap is looked at this often while a run goes on, however often
    // the guard ticks: a look takes a minor collection.
    constexpr std::chrono::microseconds heapCheckPeriod{50'000};
    std::uint64_t generation = 0;
    std::int64_t ticksGiven = 0;
    auto lastHeapCheck = std::chrono::steady_clock::now();
    std::unique_lock lock(watchdogMutex);
    while (!watchdogStop) {
        if (runDepth.load() == 0) {
            watchdogIdle = true;
            watchdogWake.wait(lock, [this] { return watchdogStop || runDepth.load() > 0; });
            watchdogIdle = false;
            continue;
        }
        auto const tick = tickMicroseconds.load();
        auto const period = tick > 0 ? std::min(std::chrono::microseconds(tick), heapCheckPeriod) : heapCheckPeriod;
        watchdogWake.wait_for(lock, period);
        if (watchdogStop) break;
        if (runDepth.load() == 0) continue;
        if (auto const current = runGeneration.load(); current != generation) {
            generation = current;
            ticksGiven = 0;
        }
        bool request = false;
        if (tick > 0) {
            auto const used = cpuNanoseconds(cpuClock) - runCpuStart.load();
            auto const due = used / (static_cast<std::int64_t>(tick) * 1000);
            if (due > ticksGiven) {
                pendingTicks += static_cast<int>(std::min<std::int64_t>(due - ticksGiven, 1 << 20));
                ticksGiven = due;
                request = true;
            }
        }
        if (auto const now = std::chrono::steady_clock::now(); now - lastHeapCheck >= heapCheckPeriod) {
            lastHeapCheck = now;
            heapCheckDue = true;
            request = true;
        }
        if (request) JS_RequestInterruptCallback(cx);
    }
}

void ScriptInterop::Engine::startRun() {
    if (runDepth.load() == 0) {
        abort = detail::Abort::None;
        outOfMemory = false;
        pendingTicks = 0;
        if (guard) guard->counter = 0;
        runCpuStart = cpuNanoseconds(cpuClock);
        runGeneration.fetch_add(1);
        runDepth.fetch_add(1);
        if (watchdogIdle.load()) {
            std::lock_guard lock(watchdogMutex);
            watchdogWake.notify_all();
        }
        return;
    }
    runDepth.fetch_add(1);
}

std::size_t ScriptInterop::Engine::heapLimit() const { return std::max(limits.heapLimitBytes, minimumHeapBytes); }

std::size_t ScriptInterop::Engine::heapBytes(bool young) {
    if (young) {
        // Disabling the nursery empties it; leaving the scope enables it.
        JS::AutoDisableGenerationalGC moveYoungThings(cx);
    }
    JS::RootedValue mallocBytes(cx);
    if (!memoryInfo || !JS_GetProperty(cx, *memoryInfo, "mallocBytes", &mallocBytes) || !mallocBytes.isNumber()) {
        JS_ClearPendingException(cx);
        mallocBytes.setNumber(0.0);
    }
    return static_cast<std::size_t>(JS_GetGCParameter(cx, JSGC_BYTES)) +
           static_cast<std::size_t>(std::max(0.0, mallocBytes.toNumber()));
}

bool ScriptInterop::Engine::stopIfOverHeapLimit(bool young) {
    if (heapBytes(young) <= heapLimit()) return false;
    JS_GC(cx);
    auto const held = heapBytes(false);
    if (held <= heapLimit()) return false;
    spdlog::error("scripter: script stopped: the engine heap of {} bytes passed its limit of {} bytes", held,
                  heapLimit());
    abort = detail::Abort::Heap;
    return true;
}

void ScriptInterop::Engine::endRun() { runDepth.fetch_sub(1); }

ScriptInterop::ScriptInterop(std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<IFileHandling> fileHandling,
                             EngineLimits limits)
    : engine_(std::make_unique<Engine>()) {
    initEngineOnce();
    auto& engine = *engine_;
    engine.projectHelper = std::move(projectHelper);
    engine.fileHandling = std::move(fileHandling);
    engine.limits = limits;
    if (pthread_getcpuclockid(pthread_self(), &engine.cpuClock) != 0) {
        throw std::runtime_error("scripter: the CPU clock of the script engine's thread cannot be read");
    }
    engine.cx = JS_NewContext(engine.heapLimit());
    if (engine.cx == nullptr) throw std::runtime_error("scripter: the script engine context cannot be created");
    JS_SetContextPrivate(engine.cx, &engine);
    // The engine's own limit: an allocation in its collected heap past it
    // fails at once, within the statement that makes it.
    JS_SetGCParameter(engine.cx, JSGC_MAX_BYTES,
                      static_cast<std::uint32_t>(
                          std::min<std::size_t>(engine.heapLimit(), std::numeric_limits<std::uint32_t>::max())));
    JS_SetNativeStackQuota(engine.cx, threadStackQuota());
    // Promise reactions of a run are run before the run ends.
    if (!js::UseInternalJobQueues(engine.cx)) {
        JS_DestroyContext(engine.cx);
        throw std::runtime_error("scripter: the script engine cannot create its job queue");
    }
    if (!JS::InitSelfHostedCode(engine.cx)) {
        JS_DestroyContext(engine.cx);
        throw std::runtime_error("scripter: the script engine cannot initialise its built-in code");
    }
    JS::RealmOptions options;
    JS::RootedObject global(engine.cx,
                            JS_NewGlobalObject(engine.cx, &globalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (global == nullptr) {
        JS_DestroyContext(engine.cx);
        throw std::runtime_error("scripter: the script engine cannot create its global object");
    }
    {
        JSAutoRealm realm(engine.cx, global);
        if (!JS::InitRealmStandardClasses(engine.cx)) {
            JS_DestroyContext(engine.cx);
            throw std::runtime_error("scripter: the script engine cannot create its standard classes");
        }
    }
    engine.global = std::make_unique<JS::PersistentRootedObject>(engine.cx, global);
    engine.values = std::make_shared<detail::ValueTable>(engine.cx);
    {
        JSAutoRealm realm(engine.cx, global);
        JS_ReportErrorUTF8(engine.cx, "script aborted by heap limit");
        JS::RootedValue error(engine.cx);
        if (!JS_GetPendingException(engine.cx, &error)) error.setUndefined();
        JS_ClearPendingException(engine.cx);
        engine.heapAbortError = std::make_unique<JS::PersistentRootedValue>(engine.cx, error);
        JS::RootedObject memoryInfo(engine.cx, js::gc::NewMemoryInfoObject(engine.cx));
        if (memoryInfo == nullptr) {
            JS_ClearPendingException(engine.cx);
            spdlog::critical("scripter: the script engine cannot tell what its things hold beside its collected heap");
        } else {
            engine.memoryInfo = std::make_unique<JS::PersistentRootedObject>(engine.cx, memoryInfo);
        }
    }
    JS::SetModuleResolveHook(JS_GetRuntime(engine.cx), resolveModule);
    JS_AddInterruptCallback(engine.cx, onInterrupt);
    JS::SetOutOfMemoryCallback(engine.cx, onOutOfMemory, nullptr);
    engine.watchdog = std::thread([&engine] { engine.watchdogLoop(); });
}

ScriptInterop::~ScriptInterop() {
    auto& engine = *engine_;
    {
        std::lock_guard lock(engine.watchdogMutex);
        engine.watchdogStop = true;
    }
    engine.watchdogWake.notify_all();
    engine.watchdog.join();
    // Every root goes before its context.
    engine.values->clear();
    engine.modules.clear();
    engine.natives.clear();
    engine.heapAbortError.reset();
    engine.memoryInfo.reset();
    engine.global.reset();
    JS_DestroyContext(engine.cx);
}

namespace {

ScriptValue makeValue(ScriptInterop::Engine& engine, JS::HandleValue value, bool error,
                      detail::SlotKind kind = detail::SlotKind::Plain);

}  // namespace

// Friend access of ScriptValue goes through these two.
struct ValueAccess {
    static ScriptValue make(ScriptInterop::Engine& engine, JS::HandleValue value, bool error, detail::SlotKind kind) {
        return ScriptValue(engine.values, engine.values->add(value, kind), error);
    }
    static ScriptValue makeScript(ScriptInterop::Engine& engine, JS::HandleScript script) {
        return ScriptValue(engine.values, engine.values->addScript(script), false);
    }
};

namespace {

ScriptValue makeValue(ScriptInterop::Engine& engine, JS::HandleValue value, bool error, detail::SlotKind kind) {
    return ValueAccess::make(engine, value, error, kind);
}

ScriptValue makeCommonError(ScriptInterop::Engine& engine, std::string_view text) {
    JS_ReportErrorUTF8(engine.cx, "%s", std::string(text).c_str());
    JS::RootedValue exception(engine.cx);
    if (!JS_GetPendingException(engine.cx, &exception)) exception.setUndefined();
    JS_ClearPendingException(engine.cx);
    return makeValue(engine, exception, true);
}

// What a failed engine call leaves: the thrown value, or for a stop that no
// script can catch, an error saying why.
ScriptValue takeError(ScriptInterop::Engine& engine) {
    auto* cx = engine.cx;
    bool const heap = engine.outOfMemory || engine.abort == detail::Abort::Heap;
    if (engine.outOfMemory) {
        spdlog::error("scripter: script stopped: the engine heap reached its limit of {} bytes", engine.heapLimit());
    }
    engine.outOfMemory = false;
    ScriptValue result;
    if (heap) {
        JS_ClearPendingException(cx);
        // What the stopped script held is garbage now; give it back at once.
        JS_GC(cx);
        JS::RootedValue error(cx, *engine.heapAbortError);
        result = makeValue(engine, error, true);
    } else if (JS_IsExceptionPending(cx)) {
        JS::RootedValue exception(cx);
        if (!JS_GetPendingException(cx, &exception)) exception.setUndefined();
        JS_ClearPendingException(cx);
        result = makeValue(engine, exception, true);
    } else {
        JS_ClearPendingException(cx);
        result =
            makeCommonError(engine, engine.abort == detail::Abort::Infinite ? "script aborted by infinite detection"
                                                                            : "script terminated");
    }
    engine.abort = detail::Abort::None;
    return result;
}

template <class Action>
ScriptValue runGuarded(ScriptInterop::Engine& engine, Action action) {
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    engine.startRun();
    bool const outermost = engine.runDepth.load() == 1;
    // A stop that came before the run began: it does not begin. Looked at
    // after the run counts as running, so a stop from now on interrupts it.
    if (outermost && engine.refusesRuns()) {
        engine.abort = detail::Abort::Stop;
        engine.endRun();
        return takeError(engine);
    }
    JS::RootedValue result(cx);
    bool ok = action(&result);
    if (ok && outermost) {
        // Promise reactions run inside the run, under its guards. A script
        // error in one of them is not the run's; a stop by a guard is.
        js::RunJobs(cx);
        if (engine.abort != detail::Abort::None || engine.outOfMemory) {
            ok = false;
        } else {
            JS_ClearPendingException(cx);
        }
    }
    // One statement may have made a large thing after the last look at the
    // heap (a long text, an array's elements): the run that holds it past
    // the limit ends with the heap error. A young thing holding much beside
    // took the run at least a millisecond to fill; shorter runs, the cyclic
    // tasks' usual ones, skip the minor collection.
    constexpr std::int64_t youngCheckNanoseconds = 1'000'000;
    if (ok && outermost &&
        engine.stopIfOverHeapLimit(cpuNanoseconds(engine.cpuClock) - engine.runCpuStart.load() >=
                                   youngCheckNanoseconds)) {
        ok = false;
    }
    engine.endRun();
    if (!ok) return takeError(engine);
    return makeValue(engine, result, false);
}

ScriptValue sameError(ScriptInterop::Engine& engine, ScriptValue const& error) {
    JS::RootedValue value(engine.cx, engine.values->get(error.handle()));
    return makeValue(engine, value, true);
}

std::string utf8Of(JSContext* cx, JS::HandleValue value) {
    if (value.isString()) return toUtf8(cx, value.toString());
    JS::RootedString string(cx, JS::ToString(cx, value));
    if (string == nullptr) {
        JS_ClearPendingException(cx);
        return {};
    }
    return toUtf8(cx, string);
}

std::optional<std::filesystem::path> modulePathOf(ScriptInterop::Engine& engine, JS::HandleValue referencingPrivate) {
    if (!referencingPrivate.isInt32()) return std::nullopt;
    auto const index = static_cast<std::size_t>(referencingPrivate.toInt32());
    if (index >= engine.modulePaths.size()) return std::nullopt;
    return std::filesystem::path(engine.modulePaths[index]);
}

JSObject* compileModule(ScriptInterop::Engine& engine, std::string const& source, char const* fileName) {
    auto* cx = engine.cx;
    JS::CompileOptions options(cx);
    if (fileName != nullptr) options.setFileAndLine(fileName, 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    return JS::CompileModule(cx, options, text);
}

// The engine asks for an imported module: resolve its path inside the
// project, load, rewrite and compile it once per engine. Nothing may be
// thrown across the engine's frames: failures become script errors.
JSObject* resolveModule(JSContext* cx, JS::HandleValue referencingPrivate, JS::HandleObject moduleRequest) {
    auto& engine = engineOf(cx);
    std::string specifier;
    try {
        JS::RootedString specifierString(cx, JS::GetModuleRequestSpecifier(cx, moduleRequest));
        if (specifierString == nullptr) return nullptr;
        specifier = toUtf8(cx, specifierString);
        ScriptInterop const* self = nullptr;
        (void)self;
        if (!engine.projectHelper) throw std::runtime_error("projectHelper is null");
        auto const scriptRoot = engine.projectHelper->getCurrentProjectDirectory() / "scripter";
        auto resolved = resolveModulePath(scriptRoot, specifier, modulePathOf(engine, referencingPrivate));
        if (auto const* error = std::get_if<std::string>(&resolved)) {
            JS_ReportErrorUTF8(cx, "%s", error->c_str());
            return nullptr;
        }
        auto const path = std::get<std::filesystem::path>(resolved).string();
        if (auto const found = engine.modules.find(path); found != engine.modules.end()) return *found->second;

        auto const source =
            preProcessNodeJs(engine.fileHandling ? engine.fileHandling->readString(path) : std::string());
        if (!utf8::is_valid(source.begin(), source.end())) {
            JS_ReportErrorUTF8(cx, "module \"%s\": ill UTF8 source code format", specifier.c_str());
            return nullptr;
        }
        JS::RootedObject module(cx, compileModule(engine, source, path.c_str()));
        if (module == nullptr) return nullptr;
        JS::SetModulePrivate(module, JS::Int32Value(static_cast<std::int32_t>(engine.modulePaths.size())));
        engine.modulePaths.push_back(path);
        engine.modules.emplace(path, std::make_unique<JS::PersistentRootedObject>(cx, module));
        return module;
    } catch (std::exception const& error) {
        JS_ReportErrorUTF8(cx, "module \"%s\" cannot be loaded: %s", specifier.c_str(), error.what());
    } catch (...) {
        JS_ReportErrorUTF8(cx, "module \"%s\" cannot be loaded", specifier.c_str());
    }
    return nullptr;
}

}  // namespace

bool ScriptInterop::illCodeFormat(std::string_view text) { return !utf8::is_valid(text.begin(), text.end()); }

ScriptValue ScriptInterop::parse(std::string_view source, ParseKind kind) {
    auto& engine = *engine_;
    if (illCodeFormat(source)) return createCommonError("ill UTF8 source code format");
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue parsed(cx);
    JS::RootedScript script(cx);
    bool ok = false;
    detail::SlotKind slotKind = detail::SlotKind::Plain;
    if (kind == ParseKind::Module) {
        JSObject* module = compileModule(engine, std::string(source), nullptr);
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
    if (slotKind == detail::SlotKind::Script) return ValueAccess::makeScript(engine, script);
    return makeValue(engine, parsed, false, slotKind);
}

ScriptValue ScriptInterop::parseFnc(std::string_view body, std::string_view parameters) {
    auto& engine = *engine_;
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
    auto& engine = *engine_;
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
    auto& engine = *engine_;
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

ScriptValue ScriptInterop::getProperty(ScriptValue const& object, std::string const& name) {
    auto& engine = *engine_;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue holder(cx, engine.values->get(object.handle()));
    if (!holder.isObject()) return createCommonError("not an object");
    JS::RootedObject target(cx, &holder.toObject());
    JS::RootedValue value(cx);
    if (!JS_GetProperty(cx, target, name.c_str(), &value)) return takeError(engine);
    return makeValue(engine, value, false);
}

ScriptValue ScriptInterop::getGlobalProperty(std::string const& name) {
    auto& engine = *engine_;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue value(cx);
    if (!JS_GetProperty(cx, *engine.global, name.c_str(), &value)) return takeError(engine);
    return makeValue(engine, value, false);
}

ScriptValue ScriptInterop::createEmptyObject() {
    auto& engine = *engine_;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedObject object(cx, JS_NewPlainObject(cx));
    if (object == nullptr) return takeError(engine);
    JS::RootedValue value(cx, JS::ObjectValue(*object));
    return makeValue(engine, value, false);
}

bool ScriptInterop::setProperty(ScriptValue const& object, std::string const& name, ScriptValue const& value) {
    auto& engine = *engine_;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue holder(cx, engine.values->get(object.handle()));
    if (!holder.isObject() || value.isError()) return false;
    JS::RootedObject target(cx, &holder.toObject());
    JS::RootedValue stored(cx, engine.values->get(value.handle()));
    if (!JS_SetProperty(cx, target, name.c_str(), stored)) {
        JS_ClearPendingException(cx);
        return false;
    }
    return true;
}

bool ScriptInterop::setMethod(ScriptValue const& object, std::string const& name, std::uint32_t functionValue) {
    auto& engine = *engine_;
    auto* cx = engine.cx;
    if (functionValue == 0 || functionValue > engine.natives.size()) return false;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue holder(cx, engine.values->get(object.handle()));
    if (!holder.isObject()) return false;
    JS::RootedObject target(cx, &holder.toObject());
    JS::RootedValue function(cx, JS::ObjectValue(**engine.natives[functionValue - 1].function));
    if (!JS_SetProperty(cx, target, name.c_str(), function)) {
        JS_ClearPendingException(cx);
        return false;
    }
    return true;
}

bool ScriptInterop::setGlobalProperty(std::string const& name, ScriptValue const& value) {
    auto& engine = *engine_;
    auto* cx = engine.cx;
    if (value.isError()) return false;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue stored(cx, engine.values->get(value.handle()));
    if (!JS_SetProperty(cx, *engine.global, name.c_str(), stored)) {
        JS_ClearPendingException(cx);
        return false;
    }
    return true;
}

std::string ScriptInterop::valueToString(ScriptValue const& value) {
    auto& engine = *engine_;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue held(cx, engine.values->get(value.handle()));
    return utf8Of(cx, held);
}

ScriptErrorKind ScriptInterop::getErrorCode(ScriptValue const& value) {
    if (!value.isError()) return ScriptErrorKind::None;
    auto const type = JS_GetErrorType(engine_->values->get(value.handle()));
    if (type.isNothing()) return ScriptErrorKind::Common;
    switch (*type) {
        case JSEXN_EVALERR: return ScriptErrorKind::Eval;
        case JSEXN_RANGEERR: return ScriptErrorKind::Range;
        case JSEXN_REFERENCEERR: return ScriptErrorKind::Reference;
        case JSEXN_SYNTAXERR: return ScriptErrorKind::Syntax;
        case JSEXN_TYPEERR: return ScriptErrorKind::Type;
        case JSEXN_URIERR: return ScriptErrorKind::URI;
        default: return ScriptErrorKind::Common;
    }
}

std::string ScriptInterop::getErrorText(ScriptValue const& value) { return valueToString(value); }

ScriptValue ScriptInterop::stringToValue(std::string_view text) {
    auto& engine = *engine_;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JSString* string = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
    if (string == nullptr) return takeError(engine);
    JS::RootedValue value(cx, JS::StringValue(string));
    return makeValue(engine, value, false);
}

ScriptValue ScriptInterop::createCommonError(std::string_view text) {
    auto& engine = *engine_;
    JSAutoRealm realm(engine.cx, *engine.global);
    return makeCommonError(engine, text);
}

void ScriptInterop::initStopInfiniteContext(std::uint32_t frequency, int limit) {
    auto& engine = *engine_;
    engine.guard = Engine::Guard{limit, 0, frequency};
    engine.tickMicroseconds = std::max<std::uint32_t>(frequency, 1);
    engine.watchdogWake.notify_all();
}

void ScriptInterop::resetStopInfiniteContext() {
    auto& engine = *engine_;
    engine.tickMicroseconds = 0;
    engine.guard.reset();
    engine.pendingTicks = 0;
}

void ScriptInterop::requestStop() {
    engine_->stopRequested = true;
    JS_RequestInterruptCallback(engine_->cx);
}

bool ScriptInterop::holdRuns() {
    auto expected = detail::RunGate::Open;
    if (!engine_->gate.compare_exchange_strong(expected, detail::RunGate::Held)) return false;
    JS_RequestInterruptCallback(engine_->cx);
    return true;
}

void ScriptInterop::beginShutdownRuns() { engine_->gate = detail::RunGate::ShutdownRuns; }

bool ScriptInterop::refusesRuns() const { return engine_->refusesRuns(); }

ScriptInterop::HoldExemption::HoldExemption(ScriptInterop& interop) : interop_(interop) {
    ++interop_.engine_->holdExemptions;
}

ScriptInterop::HoldExemption::~HoldExemption() { --interop_.engine_->holdExemptions; }

void ScriptInterop::resetInfiniteCounter() {
    if (engine_->guard) engine_->guard->counter = 0;
}

void ScriptInterop::requestGuardCheck() {
    ++engine_->pendingTicks;
    JS_RequestInterruptCallback(engine_->cx);
}

std::size_t ScriptInterop::heapBytes() {
    JSAutoRealm realm(engine_->cx, *engine_->global);
    return engine_->heapBytes(true);
}

int ScriptInterop::infiniteCounter() const { return engine_->guard ? engine_->guard->counter : 0; }

std::filesystem::path ScriptInterop::getScriptRoot() const {
    if (!engine_->projectHelper) throw std::runtime_error("projectHelper is null");
    return engine_->projectHelper->getCurrentProjectDirectory() / "scripter";
}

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
