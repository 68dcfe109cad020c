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
#include <js/Object.h>
#include <js/experimental/TypedData.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ostrel/core/DefinitionBounds.hpp"

#include <stdexcept>
#include <unordered_map>

namespace OstrelIot::Scripter {

namespace {

// What one native call takes from a script, in characters of all its texts
// together (each text is counted before it is turned into bytes). A script
// makes a text of a thousand million characters in one statement without
// holding it (the engine joins the pieces only when the text is read), and
// passes as many texts to one call as it likes; turning them into bytes here
// would take gigabytes at once.
constexpr std::size_t MAX_CALL_CHARACTERS = std::size_t{16} << 20;
// Elements of one call's arguments, of an array of tag ids and of an object
// of tag values: no list of tags is longer than the longest tag.
constexpr std::size_t MAX_CALL_ELEMENTS = DefinitionBounds::MAX_ARRAY_SIZE;
// What a finished call's list may keep for the next one.
constexpr std::size_t KEPT_LIST_CAPACITY = 64;
constexpr std::size_t KEPT_LISTS = 16;
// An entry of a map of tag values beside its texts.
constexpr std::size_t TAG_MAP_ENTRY_BYTES = sizeof(std::pair<std::string const, TagValue>) + 32;

// The arguments of one native call, owned by the call. Reading them may run
// script, and with it other natives; each has its own list and budget. Every
// step checks the engine's guards: a script that makes a call convert for a
// long time meets the loop guard, and what the texts take outside the engine
// counts with its heap until the call ends.
class CallArguments {
public:
    explicit CallArguments(JSContext* cx) : cx(cx), engine(engineOf(cx)) {
        if (!engine.spareArguments.empty()) {
            list = std::move(engine.spareArguments.back());
            engine.spareArguments.pop_back();
            list.clear();
        }
    }
    ~CallArguments() {
        engine.runGuard->releaseNative(charged);
        list.clear();
        if (list.capacity() > KEPT_LIST_CAPACITY || engine.spareArguments.size() >= KEPT_LISTS) return;
        try {
            engine.spareArguments.push_back(std::move(list));
        } catch (...) {
        }
    }
    CallArguments(CallArguments const&) = delete;
    CallArguments& operator=(CallArguments const&) = delete;

    SystemCallValues& values() { return list; }

    // A list of that many elements is refused before any element is read.
    void expect(std::size_t count) {
        refuseLongerThanAllowed(count);
        charge(count * sizeof(SystemCallValue));
    }
    static void refuseLongerThanAllowed(std::size_t count) {
        if (count > MAX_CALL_ELEMENTS) {
            throw std::length_error(fmt::format("a list of {} elements is longer than the {} a native function takes",
                                                count, MAX_CALL_ELEMENTS));
        }
    }

    // Before each element: the loop guard and the stops.
    void step() {
        if (!JS_CheckForInterrupt(cx)) throw ScriptStopped{};
    }

    std::string text(JS::HandleString string) {
        auto const length = JS_GetStringLength(string);
        if (length > MAX_CALL_CHARACTERS) {
            throw std::length_error(fmt::format("a text of {} characters is longer than the {} a native function takes",
                                                length, MAX_CALL_CHARACTERS));
        }
        if (length > MAX_CALL_CHARACTERS - characters) {
            throw std::length_error(
                fmt::format("the texts of a call are longer than the {} characters a native "
                            "function takes",
                            MAX_CALL_CHARACTERS));
        }
        characters += length;
        JSLinearString* linear = JS_EnsureLinearString(cx, string);
        if (linear == nullptr) throw ScriptStopped{};
        auto const bytes = JS::GetDeflatedUTF8StringLength(linear);
        charge(bytes);
        std::string utf8(bytes, '\0');
        JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(utf8.data(), utf8.size()));
        return utf8;
    }

    // The engine's ToString of the value (a getter or toString of the
    // script's may run).
    std::string toText(JS::HandleValue value) {
        JS::RootedString string(cx, value.isString() ? value.toString() : JS::ToString(cx, value));
        if (string == nullptr) {
            if (JS_IsExceptionPending(cx)) throw std::runtime_error("value cannot be converted to a text");
            throw ScriptStopped{};
        }
        return text(string);
    }

    // An object stands for its "value" property (how scripts pass out
    // parameters). A chain of objects is followed a few steps only: an object
    // whose "value" is the object itself must not recurse without end.
    SystemCallValue toVariant(JS::HandleValue value, int depth = 0) {
        if (value.isBoolean()) return SystemCallVariant{value.toBoolean()};
        if (value.isNumber()) return SystemCallVariant{value.toNumber()};
        if (value.isString()) {
            JS::RootedString string(cx, value.toString());
            return SystemCallVariant{text(string)};
        }
        if (isPlainObject(value) && depth < 8) {
            JS::RootedObject object(cx, &value.toObject());
            JS::RootedValue inner(cx);
            if (!JS_GetProperty(cx, object, "value", &inner)) {
                // A stop of the engine leaves no exception: it ends the call.
                if (!JS_IsExceptionPending(cx)) throw ScriptStopped{};
                JS_ClearPendingException(cx);
                return std::nullopt;
            }
            return toVariant(inner, depth + 1);
        }
        return std::nullopt;
    }

    TagValue toTagValue(JS::HandleValue value) {
        if (value.isNumber()) return TagValue(value.toNumber());
        if (value.isString()) {
            JS::RootedString string(cx, value.toString());
            return TagValue(text(string));
        }
        if (value.isBoolean()) return TagValue(value.toBoolean());
        return TagValue();
    }

    void charge(std::size_t bytes) {
        charged += bytes;
        if (!engine.runGuard->chargeNative(bytes)) throw ScriptStopped{};
    }

private:
    static bool isPlainObject(JS::HandleValue value) {
        return value.isObject() && !JS_ObjectIsFunction(&value.toObject());
    }

    JSContext* cx;
    ScriptInterop::Engine& engine;
    SystemCallValues list;
    std::size_t characters = 0;
    std::size_t charged = 0;
};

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
// object (not an array) with a "value" property. A setter of the script's
// may run for each, and call natives in turn: the values are the call's own.
void setOutParams(JSContext* cx, JS::CallArgs const& args, SystemCallValues const& values) {
    auto const count = std::min<std::size_t>(args.length(), values.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (!args[i].isObject()) continue;
        if (!JS_CheckForInterrupt(cx)) throw ScriptStopped{};
        JS::RootedObject object(cx, &args[i].toObject());
        bool isArray = false;
        bool has = false;
        // A proxy's trap may throw (the parameter is left alone) or meet a
        // stop of the engine, which leaves no exception and ends the call.
        if (!JS::IsArrayObject(cx, object, &isArray) || (!isArray && !JS_HasProperty(cx, object, "value", &has))) {
            if (!JS_IsExceptionPending(cx)) throw ScriptStopped{};
            JS_ClearPendingException(cx);
            continue;
        }
        if (isArray || !has) continue;
        JS::RootedValue value(cx);
        if (!toEngineValue(cx, values[i], &value) || !JS_SetProperty(cx, object, "value", value)) {
            if (!JS_IsExceptionPending(cx)) throw ScriptStopped{};
            JS::RootedValue exception(cx);
            std::string text;
            if (JS_GetPendingException(cx, &exception)) {
                JS_ClearPendingException(cx);
                text = detail::errorText(cx, exception);
            }
            spdlog::error("scripter: couldn't set output parameter in function call: {}", text);
        }
    }
}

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
        CallArguments arguments(cx);
        arguments.values().emplace_back(SystemCallVariant{arguments.toText(args[0])});
        return callCallable(cx, args, arguments.values());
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
        CallArguments arguments(cx);
        arguments.values().emplace_back(SystemCallVariant{arguments.toText(args[0])});
        arguments.values().push_back(arguments.toVariant(args[1]));
        return callCallable(cx, args, arguments.values());
    });
}

bool registerTagIds(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        if (args.length() != 1) return reportError(cx, "invalid native parameter count for call");
        CallArguments arguments(cx);
        bool isArray = false;
        if (args[0].isObject()) {
            JS::RootedObject array(cx, &args[0].toObject());
            if (!JS::IsArrayObject(cx, array, &isArray)) return false;
            if (isArray) {
                std::uint32_t length = 0;
                if (!JS::GetArrayLength(cx, array, &length)) return false;
                arguments.expect(length);
                JS::RootedValue element(cx);
                for (std::uint32_t i = 0; i < length; ++i) {
                    arguments.step();
                    if (!JS_GetElement(cx, array, i, &element)) return false;
                    arguments.values().emplace_back(SystemCallVariant{arguments.toText(element)});
                }
            }
        }
        return callCallable(cx, args, arguments.values());
    });
}

bool callSystemFunc(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        CallArguments arguments(cx);
        arguments.expect(args.length());
        for (unsigned i = 0; i < args.length(); ++i) {
            arguments.step();
            arguments.values().push_back(arguments.toVariant(args[i]));
        }
        return callCallable(cx, args, arguments.values());
    });
}

// The elements an object lists as its own properties besides its named
// ones, where their count is known before they are listed: a typed array's
// length, an array's, a String object's (one element a character). Listing
// them takes an id each outside the engine's heap: a typed array of 30 MB
// made one call hold some 240 MB of ids before any bound was looked at.
// Other objects hold each property in the engine's heap, which bounds them.
bool elementCountOf(JSContext* cx, JS::HandleObject object, std::size_t& count) {
    count = 0;
    if (JS_IsTypedArrayObject(object)) {
        count = JS_GetTypedArrayLength(object);
        return true;
    }
    bool isArray = false;
    if (!JS::IsArrayObject(cx, object, &isArray)) return false;
    if (isArray) {
        std::uint32_t length = 0;
        if (!JS::GetArrayLength(cx, object, &length)) return false;
        count = length;
        return true;
    }
    js::ESClass kind{};
    if (!JS::GetBuiltinClass(cx, object, &kind)) return false;
    if (kind == js::ESClass::String) {
        JS::RootedValue length(cx);
        if (!JS_GetProperty(cx, object, "length", &length)) return false;
        if (length.isNumber() && length.toNumber() > 0) {
            count = static_cast<std::size_t>(std::min(length.toNumber(), 1e15));
        }
    }
    return true;
}

// Reads the object's own enumerable properties into a map of tag values.
bool readTagMap(CallArguments& arguments, JSContext* cx, JS::HandleObject object, JS::MutableHandle<JS::IdVector> ids,
                std::unordered_map<std::string, TagValue>& map) {
    std::size_t elements = 0;
    if (!elementCountOf(cx, object, elements)) return false;
    CallArguments::refuseLongerThanAllowed(elements);
    if (!JS_Enumerate(cx, object, ids)) return false;
    arguments.expect(ids.length());
    JS::RootedValue value(cx);
    JS::RootedValue key(cx);
    for (std::size_t i = 0; i < ids.length(); ++i) {
        arguments.step();
        if (!JS_GetPropertyById(cx, object, ids[i], &value) || !JS_IdToValue(cx, ids[i], &key)) return false;
        arguments.charge(TAG_MAP_ENTRY_BYTES);
        map.insert_or_assign(arguments.toText(key), arguments.toTagValue(value));
    }
    return true;
}

bool getTagValues(JSContext* cx, unsigned argc, JS::Value* vp) {
    auto args = JS::CallArgsFromVp(argc, vp);
    return guardNative(cx, [&] {
        if (args.length() < 1 || !args[0].isObject()) return reportError(cx, "invalid parameter for getTagValues");
        JS::RootedObject object(cx, &args[0].toObject());
        JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
        CallArguments arguments(cx);
        std::unordered_map<std::string, TagValue> map;
        if (!readTagMap(arguments, cx, object, &ids, map)) return false;
        auto& engine = engineOf(cx);
        if (engine.tagInterop == nullptr) return reportError(cx, "native function call context not found");
        engine.tagInterop->getTagValues(map);
        JS::RootedValue key(cx);
        JS::RootedValue value(cx);
        for (std::size_t i = 0; i < ids.length(); ++i) {
            arguments.step();
            if (!JS_IdToValue(cx, ids[i], &key)) return false;
            JS::RootedString name(cx, JS::ToString(cx, key));
            if (name == nullptr) return false;
            auto const found = map.find(detail::toUtf8(cx, name));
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
        CallArguments arguments(cx);
        std::unordered_map<std::string, TagValue> map;
        if (!readTagMap(arguments, cx, object, &ids, map)) return false;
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
    // The engine's matcher takes UTF-16: a copy of both, held beside the
    // call's arguments and counted with them.
    struct Charge {
        explicit Charge(JSContext* cx, std::size_t bytes) : guard(*engineOf(cx).runGuard), bytes(bytes) {}
        ~Charge() { guard.releaseNative(bytes); }
        detail::RunGuard& guard;
        std::size_t bytes;
    } charge(cx, 2 * (text.size() + pattern.size()));
    if (!charge.guard.chargeNative(charge.bytes)) return {RegExpOutcome::Stopped, {}};
    std::u16string patternChars;
    std::u16string textChars;
    utf8::utf8to16(pattern.begin(), pattern.end(), std::back_inserter(patternChars));
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(textChars));
    JS::RootedObject regExp(cx, JS::NewUCRegExpObject(cx, patternChars.data(), patternChars.size(), JS::RegExpFlags{}));
    if (regExp == nullptr) {
        JS::RootedValue exception(cx);
        if (!JS_GetPendingException(cx, &exception)) return {RegExpOutcome::Stopped, {}};
        JS_ClearPendingException(cx);
        return {RegExpOutcome::BadPattern, detail::errorText(cx, exception)};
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
        return {RegExpOutcome::BadPattern, detail::errorText(cx, exception)};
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
