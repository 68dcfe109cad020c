/*
 * Holds the JavaScript that joins script modules to the engine, and builds one stub module per
 * script from a template. The global code sets up two registries, and a stub registers its class
 * in one of them when evaluated. The create text then adds an instance to the other, where the run
 * and prepare texts find it. An instance keeps script variables and last read tag values between
 * runs, so scripts of several tasks can share one module.
 */
#include "ScriptStub.hpp"

#include <fmt/format.h>

namespace OstrelIot::Scripter::ScriptStub {

// Must be evaluated before any stub module: a stub's last statement already uses ___ScriptInstance
// and ___scriptClass.
std::string_view const globalCode = R"js(
class ___ScriptInstance {
    constructor(createFn, deleteFn) {
        this.createFn = createFn;
        this.deleteFn = deleteFn;
    }
}
var ___scriptCode = new Map();
var ___scriptClass = new Map();
function clearRequire(module) {}
)js";

// Needs the script's stub to be evaluated first; otherwise the lookup gives undefined and the call
// throws.
std::string_view const createScriptInstance = "___scriptClass.get(scriptClass).createFn(scriptInstance);";
// Variables are restored before the program and stored after it. When the program throws, the tag
// write and the store are both skipped, so the next run starts from the variables stored last.
// Tags still equal (===) to the value read before the run are not written.
std::string_view const runScriptInstance = "___scriptCode.get(scriptInstance).run(clearRequire);";
// Throws on a wrong module or function name before the module's constructor or any tag access
// runs, and leaves no prepared call behind.
std::string_view const prepareScriptFunc = "___scriptCode.get(scriptInstance).prepareFunc(runCmd);";
// Uses up the prepared call, so each run needs its own successful prepare before it.
std::string_view const runPreparedScriptFunc = "___scriptCode.get(scriptInstance).runPrepared(clearRequire);";
std::string_view const deleteScriptInstance = "___scriptClass.get(scriptClass).deleteFn(scriptInstance);";
// The names here and below are the free variables of the texts above and must match them.
std::string_view const createDeleteParams = "scriptClass, scriptInstance";
std::string_view const runParams = "scriptInstance";
std::string_view const runFuncParams = "scriptInstance, runCmd";

namespace {

// A function call arrives as JSON ({moduleName, functionName, parameters})
// and is made with the parsed values: an operator's parameter is data, never
// source text, so quotes and line breaks in it are just characters. A task
// that ends takes out its own entry alone: a fresh copy of the table per
// ended task made the end of thousands of tasks take minutes.
constexpr std::string_view CLASS_STUB = R"js(
class ___#SCRIPT#_Stub {
    constructor() {
        this.valueCache = new Map();
        this.allScriptVarsCache = new Map();
        this.scriptVars = null;
        this.initScriptVars();
    }
    getValuesFromStore(scriptTags) {
        ___getTagValues(scriptTags);
        for (const key of Object.keys(scriptTags)) {
            this.valueCache.set(key, scriptTags[key]);
        }
    }
    setAllNewValuesFromScript(scriptTags) {
        for (const [key, value] of this.valueCache) {
            if (value === scriptTags[key]) {
                delete scriptTags[key];
            }
        }
        ___setTagValues(scriptTags);
    }
    initScriptVars() {
        this.allScriptVarsCache.clear();
        this.scriptVars = ___#SCRIPT#.___getUsedVars();
        ___#SCRIPT#.___resetScriptValues();
        this.storeScriptVars();
    }
    restoreScriptVars() {
        for (const key of Object.keys(this.scriptVars)) {
            if (this.allScriptVarsCache.has(key)) {
                this.scriptVars[key] = this.allScriptVarsCache.get(key);
            }
        }
    }
    storeScriptVars() {
        for (const key of Object.keys(this.scriptVars)) {
            this.allScriptVarsCache.set(key, this.scriptVars[key]);
        }
    }
    runScript(clearRequire, call) {
        ___#SCRIPT#.___constructor(___systemCalls, clearRequire);
        const scriptTags = ___#SCRIPT#.___getUsedTags();
        this.getValuesFromStore(scriptTags);
        ___#SCRIPT#.___setUsedTags(scriptTags);
        call();
        this.setAllNewValuesFromScript(scriptTags);
    }
    run(clearRequire) {
        this.restoreScriptVars();
        this.runScript(clearRequire, () => ___#SCRIPT#.___program());
        this.storeScriptVars();
    }
    prepareFunc(runCmd) {
        this.prepared = null;
        const request = JSON.parse(runCmd);
        if (request.moduleName !== '#SCRIPT#') {
            throw new ReferenceError('module ' + request.moduleName + ' is not loaded by script #SCRIPT#');
        }
        const fn = ___#SCRIPT#[request.functionName];
        if (typeof fn !== 'function') {
            throw new ReferenceError(request.functionName + ' is no exported function of module #SCRIPT#');
        }
        this.prepared = () => fn(...request.parameters);
    }
    runPrepared(clearRequire) {
        const call = this.prepared;
        this.prepared = null;
        this.restoreScriptVars();
        this.runScript(clearRequire, call);
        this.storeScriptVars();
    }
    static createScriptEntry(instance) {
        ___scriptCode.set(instance, new ___#SCRIPT#_Stub());
    }
    static freeScriptEntry(instance) {
        ___scriptCode.delete(instance);
    }
    static createScriptClassEntry() {
        ___scriptClass.set('#SCRIPT#', new ___ScriptInstance(___#SCRIPT#_Stub.createScriptEntry,
                                                              ___#SCRIPT#_Stub.freeScriptEntry));
    }
}
___#SCRIPT#_Stub.createScriptClassEntry();
)js";

constexpr std::string_view PLACEHOLDER = "#SCRIPT#";

bool isIdentifierStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool isScriptIdentifier(std::string_view name) {
    if (name.empty() || !isIdentifierStart(name.front())) return false;
    // For a name of one character, substr(1) is an empty view and the loop is skipped.
    for (char const c : name.substr(1)) {
        if (!isIdentifierPart(c)) return false;
    }
    return true;
}

// Both arguments go in unescaped, so moduleFile must hold no single quote, backslash or line
// break. For "abc" and "abc.js" the first line is: import * as ___abc from 'abc.js';
std::string stubClassCreate(std::string const& script, std::string const& moduleFile) {
    auto text = fmt::format("import * as ___{} from '{}';\n", script, moduleFile);
    // The template names the script 16 times, so the text grows without reallocating.
    text.reserve(text.size() + CLASS_STUB.size() + 16 * script.size());
    // A plain replacement: a "$" in a script name stays a "$".
    std::size_t from = 0;
    while (true) {
        auto const at = CLASS_STUB.find(PLACEHOLDER, from);
        // With no placeholder left, this appends the rest of the template before the loop ends.
        text.append(CLASS_STUB.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        text.append(script);
        from = at + PLACEHOLDER.size();
    }
    return text;
}

}  // namespace OstrelIot::Scripter::ScriptStub
