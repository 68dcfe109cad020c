#pragma once

#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/script-engine/FunctionDesc.hpp"
#include "ostrel/script-engine/IScriptInterop.hpp"
#include "ostrel/script-engine/ScriptValue.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::Scripter {

struct EngineLimits {
    // A script whose engine heap, or whose growth of the process's memory,
    // passes this is stopped with an error line; the engine stays usable.
    std::size_t heapLimitBytes = std::size_t{64} << 20;
};

enum class ParseKind { Script = 0, Module = 2 };

// The kind of an error value; None for a value that is no error.
enum class ScriptErrorKind { None = 0, Common = 1, Eval = 2, Range = 3, Reference = 4, Syntax = 5, Type = 6, URI = 7 };

// The embedded JavaScript engine: one engine context, created, used and
// destroyed on one thread (the engine allows no other use). It parses and
// runs scripts and ES modules of the project's "scripter" folder, calls
// functions, converts values, creates the natives scripts call, stops
// endless scripts and scripts that grow past the heap limit.
class ScriptInterop {
public:
    ScriptInterop(std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<IFileHandling> fileHandling,
                  EngineLimits limits = {});
    ~ScriptInterop();
    ScriptInterop(ScriptInterop const&) = delete;
    ScriptInterop& operator=(ScriptInterop const&) = delete;

    // Parsing never runs code. A source that is not valid UTF-8 gives the
    // error "ill UTF8 source code format"; a syntax error is logged.
    ScriptValue parse(std::string_view source, ParseKind kind);
    // A function from its body and its parameter list ("a, b").
    ScriptValue parseFnc(std::string_view body, std::string_view parameters);
    // Runs a parsed script, or links and evaluates a parsed module with the
    // modules it imports.
    ScriptValue run(ScriptValue const& code);
    // Calls a function with `this` undefined and the texts as strings.
    ScriptValue runFnc(ScriptValue const& function, std::vector<std::string> const& arguments);

    ScriptValue getProperty(ScriptValue const& object, std::string const& name);
    ScriptValue getGlobalProperty(std::string const& name);
    ScriptValue createEmptyObject();
    bool setProperty(ScriptValue const& object, std::string const& name, ScriptValue const& value);
    // Sets the property to the native function of that id.
    bool setMethod(ScriptValue const& object, std::string const& name, std::uint32_t functionValue);
    bool setGlobalProperty(std::string const& name, ScriptValue const& value);

    // The engine's ToString of the value (of the carried value for an
    // error); empty when it cannot be converted.
    std::string valueToString(ScriptValue const& value);
    ScriptErrorKind getErrorCode(ScriptValue const& value);
    std::string getErrorText(ScriptValue const& value);
    ScriptValue createCommonError(std::string_view text);
    ScriptValue stringToValue(std::string_view text);
    static bool illCodeFormat(std::string_view text);

    // The endless-loop guard: a watchdog asks the engine for a callback every
    // `frequency` microseconds of run time; a run that passes `limit`
    // callbacks ends with "script aborted by infinite detection". Each
    // outermost run counts from 0.
    void initStopInfiniteContext(std::uint32_t frequency, int limit);
    void resetStopInfiniteContext();
    void resetInfiniteCounter();
    // Ends the running script, and any later one that reaches the engine's
    // interrupt check, with "script terminated". The one call that may come
    // from another thread: a stop that cannot wait for a script any longer.
    void requestStop();
    // One guard callback now, as the watchdog's tick does.
    void requestGuardCheck();
    int infiniteCounter() const;

    // The project's "scripter" folder; throws "projectHelper is null".
    std::filesystem::path getScriptRoot() const;

    // Natives. The script context behind them (null until set).
    void initDataManager(IScriptInterop* interop, IScriptTagInterop* tagInterop);
    IScriptInterop* currentContext() const;
    IScriptTagInterop* currentTagContext() const;
    // Creates the desc's engine function, stores its id in the desc and sets
    // it as a global function of the desc's name; false (and a critical log
    // line) when the engine refuses the global property.
    bool addCustomFunc(FunctionDesc& desc);
    FunctionDesc createGetTagValue(SystemCallFunction callable);
    FunctionDesc createSetTagValue(SystemCallFunction callable);
    FunctionDesc createRegisterTagIds(SystemCallFunction callable);
    void registerGetTagValues();
    void registerSetTagValues();
    FunctionDesc registerSystemFunction(std::string name, SystemCallFunction callable);

    // The text of a fatal engine error of that code.
    static std::string fatalErrorText(int code);
    // Logs the text at critical level and ends the process with a non-zero
    // status: a supervisor must see the failure.
    [[noreturn]] static void fatal(int code);

    struct Engine;

private:
    std::unique_ptr<Engine> engine_;
};

}  // namespace OstrelIot::Scripter
