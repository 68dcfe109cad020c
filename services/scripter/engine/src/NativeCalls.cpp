// The natives scripts call: the five tag natives and the common handler of
// every system call, with the conversions between engine values and
// SystemCallValue. No C++ exception may unwind through the engine's frames:
// every handler turns one into a script error.
#include "Engine.hpp"
#include "EngineRegExp.hpp"
#include "EngineValues.hpp"

#include <js/RegExp.h>
#include <js/RegExpFlags.h>
#include <utf8.h>

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <unordered_map>

namespace OstrelIot::Scripter {

namespace {

// The longest text a native takes. A script makes a text of a thousand
// million characters in one statement without holding it (the engine joins
// the pieces only when the text is read); turning that into bytes here would
// take gigabytes at once.
constexpr std::size_t MAX_NATIVE_TEXT_LENGTH = std::size_t{16} << 20;

std::string toUtf8(JSContext* cx, JSString* string) {
    if (string == nullptr) return {};
    if (auto const length = JS_GetStringLength(string); length > MAX_NATIVE_TEXT_LENGTH) {
        throw std::length_error(fmt::format("a text of {} characters is longer than the {} a native function takes",
                                            length, MAX_NATIVE_TEXT_LENGTH));
    }
    return detail::toUtf8(cx, string);
}

std::string engineToString(JSContext* cx, JS::HandleValue value) {
    if (value.isString()) return toUtf8(cx, value.toString());
    JS::RootedString string(cx, JS::ToString(cx, value));
    if (string == nullptr) throw std::runtime_error("value cannot be converted to a text");
    return toUtf8(cx, string);
}

bool isPlainObject(JS::HandleValue value) { return value.isObject() && !JS_ObjectIsFunction(&value.toObject()); }

// An object stands for its "value" property (how scripts pass out
// parameters). A chain of objects is followed a few steps only: an object
// whose "value" is the object itself must not recurse without end.
SystemCallValue toVariantValue(JSContext* cx, JS::HandleValue value, int depth = 0) {
    if (value.isBoolean()) return SystemCallVariant{value.toBoolean()};
    if (value.isNumber()) return SystemCallVariant{value.toNumber()};
    if (value.isString()) return SystemCallVariant{toUtf8(cx, value.toString())};
    if (isPlainObject(value) && depth < 8) {
        JS::RootedObject object(cx, &value.toObject());
        JS::RootedValue inner(cx);
        if (!JS_GetProperty(cx, object, "value", &inner)) {
            JS_ClearPendingException(cx);
            return std::nullopt;
        }
        return toVariantValue(cx, inner, depth + 1);
    }
    return std::nullopt;
}

bool toEngineValue(JSContext* cx, SystemCallValue const& value, JS::MutableHandleValue result) {
    if (!value) {
        result.setUndefined();
        return true;
    }
    return std::visit(
        [&](auto const& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, bool>) {
                result.setBoolean(held);
            } else if constexpr (std::is_same_v<Held, std::int32_t>) {
                result.setNumber(static_cast<double>(held));
            } else if constexpr (std::is_same_v<Held, double>) {
                result.setNumber(held);
            } else {
                JSString* string = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(held.data(), held.size()));
                if (string == nullptr) return false;
                result.setString(string);
            }
            return true;
        },
        *value);
}

TagValue toTagValue(JSContext* cx, JS::HandleValue value) {
    if (value.isNumber()) return TagValue(value.toNumber());
    if (value.isString()) return TagValue(toUtf8(cx, value.toString()));
    if (value.isBoolean()) return TagValue(value.toBoolean());
    return TagValue();
}

bool fromTagValue(JSContext* cx, TagValue const& value, JS::MutableHandleValue result) {
    if (value.isBool()) {
        result.setBoolean(value.get<bool>());
    } else if (value.isNumber()) {
        result.setNumber(value.get<double>());
    } else if (value.isText()) {
        auto const& text = value.get<std::string>();
        JSString* string = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
        if (string == nullptr) return false;
        result.setString(string);
    } else {
        result.setUndefined();
    }
    return true;
}

bool reportError(JSContext* cx, char const* text) {
    JS_ReportErrorUTF8(cx, "%s", text);
    return false;
}

std::uint32_t functionIdOf(JS::CallArgs const& args) {
    return static_cast<std::uint32_t>(js::GetFunctionNativeReserved(&args.callee(), 0).toInt32());
}

// Writes each value back into the argument at its position when that is an
// object (not an array) with a "value" property.
void setOutParams(JSContext* cx, JS::CallArgs const& args, SystemCallValues const& values) {
    auto const count = std::min<std::size_t>(args.length(), values.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (!args[i].isObject()) continue;
        JS::RootedObject object(cx, &args[i].toObject());
        bool isArray = false;
        if (!JS::IsArrayObject(cx, object, &isArray)) {
            JS_ClearPendingException(cx);
            continue;
        }
        bool has = false;
        if (isArray || !JS_HasProperty(cx, object, "value", &has) || !has) {
            JS_ClearPendingException(cx);
            continue;
        }
        JS::RootedValue value(cx);
        if (!toEngineValue(cx, values[i], &value) || !JS_SetProperty(cx, object, "value", value)) {
            JS::RootedValue exception(cx);
            std::string text;
            if (JS_GetPendingException(cx, &exception)) {
                JS_ClearPendingException(cx);
                try {
                    text = engineToString(cx, exception);
                } catch (...) {
                    JS_ClearPendingException(cx);
                }
            }
            spdlog::error("scripter: couldn't set output parameter in function call: {}", text);
        }
    }
}

// The argument list of this nesting level, reused from call to call.
class PooledArguments {
public:
    explicit PooledArguments(ScriptInterop::Engine& engine) : engineState(engine) {
        if (engine.argumentPool.size() <= engine.nativeDepth) engine.argumentPool.emplace_back();
        pooled = &engine.argumentPool[engine.nativeDepth++];
        pooled->clear();
    }
    ~PooledArguments() { --engineState.nativeDepth; }
    SystemCallValues& values() { return *pooled; }

private:
    ScriptInterop::Engine& engineState;
    SystemCallValues* pooled;
};

// The engine of the native call in progress on this thread.
thread_local JSContext* nativeContext = nullptr;

template <class Body>
bool guardNative(JSContext* cx, Body body) {
    struct CurrentContext {
        explicit CurrentContext(JSContext* cx) : previous(nativeContext) { nativeContext = cx; }
        ~CurrentContext() { nativeContext = previous; }
        JSContext* previous;
    } current(cx);
    try {
        return body();
    } catch (ScriptStopped const&) {
        return false;
    } catch (std::exception const& error) {
        return reportError(cx, error.what());
    } catch (...) {
        return reportError(cx, "native function failed");
    }
}

// The common path of the natives that run a callable of the script context.
bool callCallable(JSContext* cx, JS::CallArgs const& args, SystemCallValues& values) {
    auto& engine = engineOf(cx);
    if (engine.scriptInterop == nullptr) return reportError(cx, "native function call context not found");
    auto const result = engine.scriptInterop->runFnc(functionIdOf(args), values);
    setOutParams(cx, args, values);
    return toEngineValue(cx, result, args.rval());
}

bool getTagValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        if (args.length() != 1) return reportError(cx, "invalid native parameter count for call");
        PooledArguments pooled(engineOf(cx));
        pooled.values().emplace_back(SystemCallVariant{engineToString(cx, args[0])});
        return callCallable(cx, args, pooled.values());
    });
}

bool setTagValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        for (unsigned i = 0; i < args.length(); ++i) {
            if (!args[i].isBoolean() && !args[i].isNumber() && !args[i].isString()) {
                return reportError(cx, "invalid native parameter value type");
            }
        }
        if (args.length() != 2) return reportError(cx, "invalid native parameter count for call");
        PooledArguments pooled(engineOf(cx));
        pooled.values().emplace_back(SystemCallVariant{engineToString(cx, args[0])});
        pooled.values().push_back(toVariantValue(cx, args[1]));
        return callCallable(cx, args, pooled.values());
    });
}

bool registerTagIds(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        if (args.length() != 1) return reportError(cx, "invalid native parameter count for call");
        PooledArguments pooled(engineOf(cx));
        bool isArray = false;
        if (args[0].isObject()) {
            JS::RootedObject array(cx, &args[0].toObject());
            if (!JS::IsArrayObject(cx, array, &isArray)) return false;
            if (isArray) {
                std::uint32_t length = 0;
                if (!JS::GetArrayLength(cx, array, &length)) return false;
                JS::RootedValue element(cx);
                for (std::uint32_t i = 0; i < length; ++i) {
                    if (!JS_GetElement(cx, array, i, &element)) return false;
                    pooled.values().emplace_back(SystemCallVariant{engineToString(cx, element)});
                }
            }
        }
        return callCallable(cx, args, pooled.values());
    });
}

bool callSystemFunc(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        PooledArguments pooled(engineOf(cx));
        auto& values = pooled.values();
        for (unsigned i = 0; i < args.length(); ++i) values.push_back(toVariantValue(cx, args[i]));
        return callCallable(cx, args, values);
    });
}

// Reads the object's own enumerable properties into a map of tag values.
bool readTagMap(JSContext* cx, JS::HandleObject object, JS::MutableHandle<JS::IdVector> ids,
                std::unordered_map<std::string, TagValue>& map) {
    if (!JS_Enumerate(cx, object, ids)) return false;
    JS::RootedValue value(cx);
    JS::RootedValue key(cx);
    for (std::size_t i = 0; i < ids.length(); ++i) {
        if (!JS_GetPropertyById(cx, object, ids[i], &value) || !JS_IdToValue(cx, ids[i], &key)) return false;
        map.insert_or_assign(engineToString(cx, key), toTagValue(cx, value));
    }
    return true;
}

bool getTagValues(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        if (args.length() < 1 || !args[0].isObject()) return reportError(cx, "invalid parameter for getTagValues");
        JS::RootedObject object(cx, &args[0].toObject());
        JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
        std::unordered_map<std::string, TagValue> map;
        if (!readTagMap(cx, object, &ids, map)) return false;
        auto& engine = engineOf(cx);
        if (engine.tagInterop == nullptr) return reportError(cx, "native function call context not found");
        engine.tagInterop->getTagValues(map);
        JS::RootedValue key(cx);
        JS::RootedValue value(cx);
        for (std::size_t i = 0; i < ids.length(); ++i) {
            if (!JS_IdToValue(cx, ids[i], &key)) return false;
            auto const found = map.find(engineToString(cx, key));
            if (!fromTagValue(cx, found != map.end() ? found->second : TagValue(), &value)) return false;
            if (!JS_SetPropertyById(cx, object, ids[i], value)) return false;
        }
        args.rval().setUndefined();
        return true;
    });
}

bool setTagValues(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        if (args.length() < 1 || !args[0].isObject()) return reportError(cx, "invalid parameter for setTagValues");
        JS::RootedObject object(cx, &args[0].toObject());
        JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
        std::unordered_map<std::string, TagValue> map;
        if (!readTagMap(cx, object, &ids, map)) return false;
        auto& engine = engineOf(cx);
        if (engine.tagInterop == nullptr) return reportError(cx, "native function call context not found");
        engine.tagInterop->setTagValues(map);
        args.rval().setUndefined();
        return true;
    });
}

JSNative handlerOf(NativeKind kind) {
    switch (kind) {
        case NativeKind::GetTagValue: return getTagValue;
        case NativeKind::SetTagValue: return setTagValue;
        case NativeKind::RegisterTagIds: return registerTagIds;
        case NativeKind::GetTagValues: return getTagValues;
        case NativeKind::SetTagValues: return setTagValues;
        case NativeKind::SystemCall: return callSystemFunc;
    }
    return callSystemFunc;
}

}  // namespace

RegExpResult searchWithEngineRegExp(std::string const& text, std::string const& pattern) {
    JSContext* cx = nativeContext;
    if (cx == nullptr) return {RegExpOutcome::NoEngine, "no script engine on this thread"};
    std::u16string patternChars;
    std::u16string textChars;
    utf8::utf8to16(pattern.begin(), pattern.end(), std::back_inserter(patternChars));
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(textChars));
    JS::RootedObject regExp(cx, JS::NewUCRegExpObject(cx, patternChars.data(), patternChars.size(), JS::RegExpFlags{}));
    if (regExp == nullptr) {
        JS::RootedValue exception(cx);
        if (!JS_GetPendingException(cx, &exception)) return {RegExpOutcome::Stopped, {}};
        JS_ClearPendingException(cx);
        std::string message;
        try {
            message = engineToString(cx, exception);
        } catch (...) {
            JS_ClearPendingException(cx);
        }
        return {RegExpOutcome::BadPattern, message};
    }
    std::size_t index = 0;
    JS::RootedValue result(cx);
    if (!JS::ExecuteRegExpNoStatics(cx, regExp, textChars.data(), textChars.size(), &index, true, &result)) {
        // Without an exception the engine stopped the script (loop guard,
        // heap limit); with one, it ran out of room.
        if (!JS_IsExceptionPending(cx)) return {RegExpOutcome::Stopped, {}};
        JS::RootedValue exception(cx);
        JS_GetPendingException(cx, &exception);
        JS_ClearPendingException(cx);
        return {RegExpOutcome::BadPattern, engineToString(cx, exception)};
    }
    return {result.isTrue() || result.isObject() ? RegExpOutcome::Match : RegExpOutcome::NoMatch, {}};
}

void ScriptInterop::initDataManager(IScriptInterop* interop, IScriptTagInterop* tagInterop) {
    engineState->scriptInterop = interop;
    engineState->tagInterop = tagInterop;
}

IScriptInterop* ScriptInterop::currentContext() const { return engineState->scriptInterop; }

IScriptTagInterop* ScriptInterop::currentTagContext() const { return engineState->tagInterop; }

bool ScriptInterop::addCustomFunc(FunctionDesc& desc) {
    auto& engine = *engineState;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JSFunction* function = js::NewFunctionWithReserved(cx, handlerOf(desc.handler), 0, 0, desc.name.c_str());
    if (function == nullptr) {
        JS_ClearPendingException(cx);
        spdlog::critical("scripter: failed to create global function {}", desc.name);
        return false;
    }
    JS::RootedObject object(cx, JS_GetFunctionObject(function));
    auto const id = static_cast<std::uint32_t>(engine.natives.size() + 1);
    js::SetFunctionNativeReserved(object, 0, JS::Int32Value(static_cast<std::int32_t>(id)));
    engine.natives.push_back({desc.handler, std::make_unique<JS::PersistentRootedObject>(cx, object)});
    desc.functionValue = id;
    JS::RootedValue value(cx, JS::ObjectValue(*object));
    if (!JS_SetProperty(cx, *engine.global, desc.name.c_str(), value)) {
        JS_ClearPendingException(cx);
        spdlog::critical("scripter: failed to create global function {}", desc.name);
        return false;
    }
    return true;
}

FunctionDesc ScriptInterop::createGetTagValue(SystemCallFunction callable) {
    FunctionDesc desc{"___getTagValue", std::move(callable), NativeKind::GetTagValue, 0};
    addCustomFunc(desc);
    return desc;
}

FunctionDesc ScriptInterop::createSetTagValue(SystemCallFunction callable) {
    FunctionDesc desc{"___setTagValue", std::move(callable), NativeKind::SetTagValue, 0};
    addCustomFunc(desc);
    return desc;
}

FunctionDesc ScriptInterop::createRegisterTagIds(SystemCallFunction callable) {
    FunctionDesc desc{"___registerTagIds", std::move(callable), NativeKind::RegisterTagIds, 0};
    addCustomFunc(desc);
    return desc;
}

void ScriptInterop::registerGetTagValues() {
    FunctionDesc desc{"___getTagValues", {}, NativeKind::GetTagValues, 0};
    addCustomFunc(desc);
}

void ScriptInterop::registerSetTagValues() {
    FunctionDesc desc{"___setTagValues", {}, NativeKind::SetTagValues, 0};
    addCustomFunc(desc);
}

FunctionDesc ScriptInterop::registerSystemFunction(std::string name, SystemCallFunction callable) {
    FunctionDesc desc{std::move(name), std::move(callable), NativeKind::SystemCall, 0};
    addCustomFunc(desc);
    return desc;
}

}  // namespace OstrelIot::Scripter
