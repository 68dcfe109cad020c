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

std::size_t residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long total = 0;
    unsigned long resident = 0;
    int const read = std::fscanf(file, "%lu %lu", &total, &resident);
    std::fclose(file);
    if (read != 2) return 0;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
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

bool onInterrupt(JSContext* cx) {
    auto& engine = engineOf(cx);
    // The engine also looks for interrupts in its own code between runs
    // (a conversion to text, for example): a tick there counts for no run.
    if (engine.runDepth.load() == 0) {
        engine.guardTick = false;
        return true;
    }
    if (engine.stopRequested.load()) {
        engine.abort = detail::Abort::Stop;
        return false;
    }
    // A script may catch the engine's out-of-memory error and go on
    // allocating: stop it here, where no script can intervene.
    if (engine.outOfMemory) {
        engine.abort = detail::Abort::Heap;
        return false;
    }
    if (engine.memoryExceeded.exchange(false)) {
        spdlog::error("scripter: script stopped: its memory grew past the limit of {} bytes",
                      engine.limits.heapLimitBytes);
        engine.abort = detail::Abort::Heap;
        return false;
    }
    if (engine.guardTick.exchange(false) && engine.guard) {
        auto& guard = *engine.guard;
        if (guard.limit > guard.counter) {
            ++guard.counter;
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

ScriptInterop::Engine& engineOf(JSContext* cx) { return *static_cast<ScriptInterop::Engine*>(JS_GetContextPrivate(cx)); }

void ScriptInterop::Engine::watchdogLoop() {
    std::uint64_t generation = 0;
    std::size_t baseline = 0;
    std::unique_lock lock(watchdogMutex);
    while (!watchdogStop) {
        if (runDepth.load() == 0) {
            watchdogIdle = true;
            watchdogWake.wait(lock, [this] { return watchdogStop || runDepth.load() > 0; });
            watchdogIdle = false;
            generation = runGeneration.load();
            baseline = residentBytes();
            continue;
        }
        auto const tick = tickMicroseconds.load();
        // Without the guard the watchdog still looks at the memory, less often.
        auto const period = tick > 0 ? std::chrono::microseconds(tick) : std::chrono::microseconds(50'000);
        watchdogWake.wait_for(lock, period);
        if (watchdogStop) break;
        if (runDepth.load() == 0) continue;
        bool request = false;
        if (tick > 0) {
            guardTick = true;
            request = true;
        }
        auto const current = runGeneration.load();
        auto const resident = residentBytes();
        if (current != generation) {
            generation = current;
            baseline = resident;
        } else if (resident > baseline + limits.heapLimitBytes) {
            memoryExceeded = true;
            request = true;
        }
        if (request) JS_RequestInterruptCallback(cx);
    }
}

void ScriptInterop::Engine::startRun() {
    if (runDepth.load() == 0) {
        abort = detail::Abort::None;
        outOfMemory = false;
        guardTick = false;
        memoryExceeded = false;
        if (guard) guard->counter = 0;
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

void ScriptInterop::Engine::endRun() { runDepth.fetch_sub(1); }

ScriptInterop::ScriptInterop(std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<IFileHandling> fileHandling,
                             EngineLimits limits)
    : engine_(std::make_unique<Engine>()) {
    initEngineOnce();
    auto& engine = *engine_;
    engine.projectHelper = std::move(projectHelper);
    engine.fileHandling = std::move(fileHandling);
    engine.limits = limits;
    engine.cx = JS_NewContext(std::max(limits.heapLimitBytes, minimumHeapBytes));
    if (engine.cx == nullptr) throw std::runtime_error("scripter: the script engine context cannot be created");
    JS_SetContextPrivate(engine.cx, &engine);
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
        spdlog::error("scripter: script stopped: the engine heap reached its limit of {} bytes",
                      std::max(engine.limits.heapLimitBytes, minimumHeapBytes));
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
        result = makeCommonError(engine, engine.abort == detail::Abort::Infinite ? "script aborted by infinite detection"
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
    JS::RootedValue result(cx);
    bool ok = action(&result);
    if (ok && engine.runDepth.load() == 1) {
        // Promise reactions run inside the run, under its guards. A script
        // error in one of them is not the run's; a stop by a guard is.
        js::RunJobs(cx);
        if (engine.abort != detail::Abort::None || engine.outOfMemory) {
            ok = false;
        } else {
            JS_ClearPendingException(cx);
        }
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

        auto const source = preProcessNodeJs(engine.fileHandling ? engine.fileHandling->readString(path) : std::string());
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
        JSFunction* compiled = JS::CompileFunction(cx, environment, options, "", argumentNames.size(),
                                                   argumentNames.data(), text);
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
    engine.guardTick = false;
}

void ScriptInterop::requestStop() {
    engine_->stopRequested = true;
    JS_RequestInterruptCallback(engine_->cx);
}

void ScriptInterop::resetInfiniteCounter() {
    if (engine_->guard) engine_->guard->counter = 0;
}

void ScriptInterop::requestGuardCheck() {
    engine_->guardTick = true;
    JS_RequestInterruptCallback(engine_->cx);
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
