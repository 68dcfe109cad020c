#pragma once

// Between the engine's values and the ScriptValue handles the rest of the
// system holds, and the errors a failed engine call leaves.
#include "Engine.hpp"

#include <string>
#include <string_view>

namespace OstrelIot::Scripter::detail {

std::string toUtf8(JSContext* cx, JSString* string);
// The engine's ToString of the value; empty when it cannot be converted.
std::string utf8Of(JSContext* cx, JS::HandleValue value);
// The first characters of a thrown value's text, cut for a log line: a
// script may throw a text of any length. An object's toString runs; call it
// inside a run, where the guards stop it.
std::string errorText(JSContext* cx, JS::HandleValue value);

ScriptValue makeValue(ScriptInterop::Engine& engine, JS::HandleValue value, bool error,
                      SlotKind kind = SlotKind::Plain);
ScriptValue makeScriptValue(ScriptInterop::Engine& engine, JS::HandleScript script);
// An Error of that message, in the realm entered.
ScriptValue makeCommonError(ScriptInterop::Engine& engine, std::string_view text);
// What a failed engine call leaves: the thrown value, or for a stop that no
// script can catch, an error saying why.
ScriptValue takeError(ScriptInterop::Engine& engine);
// A new handle to the error value.
ScriptValue sameError(ScriptInterop::Engine& engine, ScriptValue const& error);

}  // namespace OstrelIot::Scripter::detail
