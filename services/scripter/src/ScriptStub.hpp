#pragma once

#include <string>
#include <string_view>

namespace OstrelIot::Scripter::ScriptStub {

// Evaluated once per script context: the registries of script classes (by
// script name) and script instances (by task id).
extern std::string_view const globalCode;

// The four call functions the script context drives instances with.
extern std::string_view const createScriptInstance;
extern std::string_view const runScriptInstance;
// A function call in two steps: the call is read and its function looked up
// (refused when the module does not export it), then it runs.
extern std::string_view const prepareScriptFunc;
extern std::string_view const runPreparedScriptFunc;
extern std::string_view const deleteScriptInstance;
extern std::string_view const createDeleteParams;
extern std::string_view const runParams;
extern std::string_view const runFuncParams;

// A script name or a function name as the engine accepts it from a project or
// an operator: [A-Za-z_$][A-Za-z0-9_$]*. Such a name can stand in module code
// and in an import path without quoting, so nothing from outside is ever
// evaluated as code.
bool isScriptIdentifier(std::string_view name);

// The stub module of a script: imports "<script>.js", defines its stub class
// and registers it under the script name. The name must be a script
// identifier.
std::string stubClassCreate(std::string const& script, std::string const& moduleFile);

}  // namespace OstrelIot::Scripter::ScriptStub
