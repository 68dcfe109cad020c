/*
 * Carries values between the script engine and its callers. An engine value that leaves here is
 * entered in the engine's value table, which roots it, and travels as a ScriptValue holding the
 * handle; a value coming in is looked up by that handle and rooted again on the stack before the
 * engine is called. Failures of the engine end in takeError, which turns a thrown exception or a
 * stop by the run guard into an error value and resets the guard's flags. Turning an object into
 * text can run script, so those conversions pass through convertGuarded as runs of their own.
 */
#include "EngineValues.hpp"

#include "RunGuard.hpp"

#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>

#include "ostrel/core/LogText.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <utf8.h>

namespace OstrelIot::Scripter {

// Friend access of ScriptValue goes through these two.
struct ValueAccess {
    // The value enters the table, and is rooted there, before the ScriptValue that carries its
    // handle exists.
    static ScriptValue make(ScriptInterop::Engine& engine, JS::HandleValue value, bool error, detail::SlotKind kind) {
        return ScriptValue(engine.values, engine.values->add(value, kind), error);
    }
    static ScriptValue makeScript(ScriptInterop::Engine& engine, JS::HandleScript script) {
        return ScriptValue(engine.values, engine.values->addScript(script), false);
    }
};

namespace detail {

// Gives empty text for a null string or one that cannot be flattened. The string is rooted because
// flattening a concatenated string allocates, which can start a collection.
std::string toUtf8(JSContext* cx, JSString* string) {
    if (string == nullptr) return {};
    JS::RootedString rooted(cx, string);
    JSLinearString* linear = JS_EnsureLinearString(cx, rooted);
    if (linear == nullptr) return {};
    // The length is in UTF-8 bytes, not characters: "é" is one character but needs two bytes, so
    // the buffer must be sized by this count for the conversion to fit.
    std::string text(JS::GetDeflatedUTF8StringLength(linear), '\0');
    JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(text.data(), text.size()));
    return text;
}

// For an object this runs its toString, so callers reach it through convertGuarded. A conversion
// that throws, as for a symbol or a throwing toString, gives empty text and its exception is
// dropped, so that it does not surface in a later engine call.
std::string utf8Of(JSContext* cx, JS::HandleValue value) {
    if (value.isString()) return toUtf8(cx, value.toString());
    JS::RootedString string(cx, JS::ToString(cx, value));
    if (string == nullptr) {
        JS_ClearPendingException(cx);
        return {};
    }
    return toUtf8(cx, string);
}

// Like utf8Of, but bounded for the log. The engine string is shortened before it becomes UTF-8, so
// that a huge thrown text is never converted whole; the shortened string shares the characters of
// the long one instead of copying them.
std::string errorText(JSContext* cx, JS::HandleValue value) {
    JS::RootedString string(cx, value.isString() ? value.toString() : JS::ToString(cx, value));
    if (string == nullptr) {
        JS_ClearPendingException(cx);
        return {};
    }
    auto const length = JS_GetStringLength(string);
    if (length > LOG_TEXT_LIMIT) {
        string = JS_NewDependentString(cx, string, 0, LOG_TEXT_LIMIT);
        if (string == nullptr) {
            JS_ClearPendingException(cx);
            return {};
        }
    }
    auto text = cutForLog(toUtf8(cx, string));
    // The length was taken before the cut, so the suffix tells the size of the whole text.
    if (length > LOG_TEXT_LIMIT) text += fmt::format("... ({} characters)", length);
    return text;
}

ScriptValue makeValue(ScriptInterop::Engine& engine, JS::HandleValue value, bool error, SlotKind kind) {
    return ValueAccess::make(engine, value, error, kind);
}

ScriptValue makeScriptValue(ScriptInterop::Engine& engine, JS::HandleScript script) {
    return ValueAccess::makeScript(engine, script);
}

// Lets the engine build a real Error object by reporting the text and then taking the pending
// exception back. The current realm must be entered, since the object is made in it.
ScriptValue makeCommonError(ScriptInterop::Engine& engine, std::string_view text) {
    // The text goes in as an argument of "%s", so that a percent sign in it is not read as a
    // format directive; the copy supplies the terminating zero a string_view may lack.
    JS_ReportErrorUTF8(engine.cx, "%s", std::string(text).c_str());
    JS::RootedValue exception(engine.cx);
    if (!JS_GetPendingException(engine.cx, &exception)) exception.setUndefined();
    JS_ClearPendingException(engine.cx);
    return makeValue(engine, exception, true);
}

// Call it right after an engine call has failed, inside the realm. It tries three causes in order:
// the heap limit, an exception the script threw, and last a stop without an exception. It leaves
// no exception pending and both guard flags reset, so that the next failure is not taken for this
// one.
ScriptValue takeError(ScriptInterop::Engine& engine) {
    auto* cx = engine.cx;
    auto& guard = *engine.runGuard;
    // Decided before the flags are reset below. The heap case goes first because running out of
    // memory can leave an exception pending too, which would otherwise pass for the script's own.
    bool const heap = guard.outOfMemory || guard.abort == Abort::Heap;
    if (guard.outOfMemory) {
        spdlog::error("scripter: script stopped: the engine heap reached its limit of {} bytes", guard.heapLimit());
    }
    guard.outOfMemory = false;
    ScriptValue result;
    if (heap) {
        // Dropping the exception first also lets go of what it holds, so that the collection can
        // free it.
        JS_ClearPendingException(cx);
        // What the stopped script held is garbage now; give it back at once.
        JS_GC(cx);
        JS::RootedValue error(cx, *engine.heapAbortError);
        result = makeValue(engine, error, true);
    } else if (JS_IsExceptionPending(cx)) {
        // The thrown value is kept as it is, whatever its type: after "throw 5" the error value
        // holds the number 5.
        JS::RootedValue exception(cx);
        if (!JS_GetPendingException(cx, &exception)) exception.setUndefined();
        JS_ClearPendingException(cx);
        result = makeValue(engine, exception, true);
    } else {
        JS_ClearPendingException(cx);
        // A forced stop ends the script without an exception it could catch, so the error is made
        // here. The text depends on guard.abort, which is therefore reset only afterwards.
        result = makeCommonError(
            engine, guard.abort == Abort::Infinite ? "script aborted by infinite detection" : "script terminated");
    }
    guard.abort = Abort::None;
    return result;
}

// Enters the same engine value under a second handle, with a root of its own, so that releasing
// one handle leaves the other valid.
ScriptValue sameError(ScriptInterop::Engine& engine, ScriptValue const& error) {
    JS::RootedValue value(engine.cx, engine.values->get(error.handle()));
    return makeValue(engine, value, true);
}

}  // namespace detail

// --- The values and properties scripts and their callers exchange ----------

using detail::makeValue;
using detail::takeError;

ScriptValue ScriptInterop::getProperty(ScriptValue const& object, std::string const& name) {
    auto& engine = *engineState;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue holder(cx, engine.values->get(object.handle()));
    // Primitives are refused, not wrapped: the length of a string value cannot be read this way.
    if (!holder.isObject()) return createCommonError("not an object");
    JS::RootedObject target(cx, &holder.toObject());
    JS::RootedValue value(cx);
    // A missing property is no failure and gives undefined; this fails when, for example, a getter
    // throws.
    if (!JS_GetProperty(cx, target, name.c_str(), &value)) return takeError(engine);
    return makeValue(engine, value, false);
}

// Finds var and function declarations of the top level, but not let, const or class, which the
// language does not make properties of the global object.
ScriptValue ScriptInterop::getGlobalProperty(std::string const& name) {
    auto& engine = *engineState;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue value(cx);
    if (!JS_GetProperty(cx, *engine.global, name.c_str(), &value)) return takeError(engine);
    return makeValue(engine, value, false);
}

ScriptValue ScriptInterop::createEmptyObject() {
    auto& engine = *engineState;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedObject object(cx, JS_NewPlainObject(cx));
    if (object == nullptr) return takeError(engine);
    JS::RootedValue value(cx, JS::ObjectValue(*object));
    return makeValue(engine, value, false);
}

bool ScriptInterop::setProperty(ScriptValue const& object, std::string const& name, ScriptValue const& value) {
    auto& engine = *engineState;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue holder(cx, engine.values->get(object.handle()));
    // An error value is refused, so that the result of a failed call is not stored as if it were
    // data.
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
    auto& engine = *engineState;
    auto* cx = engine.cx;
    // Function ids start at 1: id 3 is natives[2], and 0 or an id past the last is refused before
    // the index is formed.
    if (functionValue == 0 || functionValue > engine.natives.size()) return false;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue holder(cx, engine.values->get(object.handle()));
    if (!holder.isObject()) return false;
    JS::RootedObject target(cx, &holder.toObject());
    // The first star opens the unique_ptr, the second the persistent root, which leaves the
    // function object itself.
    JS::RootedValue function(cx, JS::ObjectValue(**engine.natives[functionValue - 1].function));
    if (!JS_SetProperty(cx, target, name.c_str(), function)) {
        JS_ClearPendingException(cx);
        return false;
    }
    return true;
}

bool ScriptInterop::setGlobalProperty(std::string const& name, ScriptValue const& value) {
    auto& engine = *engineState;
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

namespace {

// The text of an error object as the engine recorded it when it was made,
// "<name>: <message>", without running any of the script's code; empty for
// an object that is no error.
std::string recordedErrorText(JSContext* cx, JS::HandleValue value) {
    // Indexed by the engine's JSExnType numbers, so the order must follow that enumeration:
    // JSEXN_TYPEERR is 7 and gives "TypeError". Numbers past the table fall back to "Error".
    static constexpr char const* NAMES[] = {"Error",       "InternalError", "AggregateError",
                                            "EvalError",   "RangeError",    "ReferenceError",
                                            "SyntaxError", "TypeError",     "URIError"};
    JS::RootedObject object(cx, &value.toObject());
    JSErrorReport* report = JS_ErrorFromException(cx, object);
    if (report == nullptr) return {};
    auto const type = static_cast<std::size_t>(report->exnType);
    std::string text = type < std::size(NAMES) ? NAMES[type] : "Error";
    // With a message the text becomes, say, "TypeError: x is undefined"; an empty message leaves
    // the bare name without a colon.
    if (char const* message = report->message().c_str(); message != nullptr && *message != '\0') {
        text += ": ";
        text += message;
    }
    return text;
}

// The text the engine recorded for an error, converted without running
// any script; empty for anything else.
template <class Convert>
std::string recordedText(JSContext* cx, JS::HandleValue held, Convert convert) {
    // `held` must be an object here. The recorded text goes back through `convert` as an engine
    // string, so that errorText's length limit holds for it too; being a string already, it runs
    // no script.
    auto text = recordedErrorText(cx, held);
    if (text.empty()) return text;
    JSString* string = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
    if (string == nullptr) {
        JS_ClearPendingException(cx);
        return {};
    }
    JS::RootedValue recorded(cx, JS::StringValue(string));
    return convert(cx, recorded);
}

// An object's toString is the script's: it runs as a run of its own, under
// the loop guard and the heap limit, also after the run that made the
// object has ended. While a stop refuses runs, it would be ended at once,
// and a run stopped by the heap limit may have kept what took it past the
// limit, so that the guard ends the conversion too: an error then gives
// the text the engine recorded for it.
template <class Convert>
std::string convertGuarded(ScriptInterop::Engine& engine, ScriptValue const& value, Convert convert) {
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    JS::RootedValue held(cx, engine.values->get(value.handle()));
    // Converting a primitive runs no script, so it needs no run.
    if (!held.isObject()) return convert(cx, held);
    auto& guard = *engine.runGuard;
    if (guard.refusesRuns()) return recordedText(cx, held, convert);
    bool const outermost = guard.beginRun();
    auto text = convert(cx, held);
    guard.endRun();
    bool const stopped = guard.abort != detail::Abort::None || guard.outOfMemory;
    // Only the outermost run clears the flags, as a stop then concerned this conversion alone.
    // Inside another run they must stay set, or the enclosing run would not learn that it was
    // stopped.
    if (outermost) {
        guard.abort = detail::Abort::None;
        guard.outOfMemory = false;
    }
    // `convert` swallows the exception, so empty text alone does not tell a stop from a toString
    // that returned "". Only with a stop is the recorded text used.
    if (text.empty() && stopped) return recordedText(cx, held, convert);
    return text;
}

}  // namespace

std::string ScriptInterop::valueToString(ScriptValue const& value) {
    return convertGuarded(*engineState, value, detail::utf8Of);
}

ScriptErrorKind ScriptInterop::getErrorCode(ScriptValue const& value) {
    if (!value.isError()) return ScriptErrorKind::None;
    auto const type = JS_GetErrorType(engineState->values->get(value.handle()));
    // Nothing means that the thrown value is no error object, as after "throw 5"; it counts as
    // Common, like the plain Error and InternalError that reach the default below.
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

std::string ScriptInterop::getErrorText(ScriptValue const& value) {
    return convertGuarded(*engineState, value, detail::errorText);
}

ScriptValue ScriptInterop::stringToValue(std::string_view text) {
    auto& engine = *engineState;
    auto* cx = engine.cx;
    JSAutoRealm realm(cx, *engine.global);
    // The length is passed along, so a zero character inside the text is kept. Malformed UTF-8
    // makes the call fail and comes back as an error value.
    JSString* string = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
    if (string == nullptr) return takeError(engine);
    JS::RootedValue value(cx, JS::StringValue(string));
    return makeValue(engine, value, false);
}

ScriptValue ScriptInterop::createCommonError(std::string_view text) {
    auto& engine = *engineState;
    JSAutoRealm realm(engine.cx, *engine.global);
    return detail::makeCommonError(engine, text);
}

// True means that the text is not valid UTF-8; empty text is valid and gives false.
bool ScriptInterop::illCodeFormat(std::string_view text) { return !utf8::is_valid(text.begin(), text.end()); }

}  // namespace OstrelIot::Scripter
