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
    // The engine's heap: its collected heap, capped here by the engine
    // itself, and what its things hold beside it (the contents of long
    // texts, arrays and buffers), by the engine's own count. A run that
    // passes it ends with "script aborted by heap limit" and an error line;
    // the engine stays usable. At least 16 MiB, what the engine needs.
    // The heap is looked at after each collection, and the engine collects
    // once it grew to 1.5 times what the last collection kept: a run holds
    // at most about 1.5 times the limit before it is stopped, within the
    // 64 MB any one client, project or script may make the process hold
    // at the default (one statement may allocate more before any look: a
    // joined text, a copied buffer). 32 MiB leaves room for a native call
    // of its 16 Mi characters (two texts of 8 Mi and the call's copies of
    // them, 24 MiB), which a limit of 24 MiB does not.
    std::size_t heapLimitBytes = std::size_t{32} << 20;
    // A script module file, and all module files the engine loads together:
    // each stays compiled for the engine's life, and while it is read,
    // rewritten and compiled it takes several times its bytes at once. A
    // file past either is refused before it is read; the import names the
    // bound. The example's modules take 4 KiB in all.
    std::size_t moduleBytes = std::size_t{2} << 20;
    std::size_t allModulesBytes = std::size_t{16} << 20;
};

enum class ParseKind { Script = 0, Module = 2 };

// The kind of an error value; None for a value that is no error.
enum class ScriptErrorKind { None = 0, Common = 1, Eval = 2, Range = 3, Reference = 4, Syntax = 5, Type = 6, URI = 7 };

// The embedded JavaScript engine: one engine context, created, used and
// destroyed on one thread (the engine allows no other use). It parses and
// runs scripts and ES modules of the project's "scripter" folder, calls
// functions, converts values, creates the natives scripts call, stops
// endless scripts and scripts that grow past the heap limit.
// Each of these jobs is a part of its own behind this front.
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
    // error); empty when it cannot be converted. An object's own toString
    // runs under the guards, as a run does.
    std::string valueToString(ScriptValue const& value);
    ScriptErrorKind getErrorCode(ScriptValue const& value);
    // The same, cut for a log line (a script throws what it likes).
    std::string getErrorText(ScriptValue const& value);
    ScriptValue createCommonError(std::string_view text);
    ScriptValue stringToValue(std::string_view text);
    static bool illCodeFormat(std::string_view text);

    // The endless-loop guard: a watchdog gives a run one tick for every
    // `frequency` microseconds of CPU time the engine's thread spends in it
    // (time waiting for the processor or in a blocking call does not
    // count); the (limit + 1)-th tick of a run ends it with "script aborted
    // by infinite detection". Each outermost run counts from 0.
    void initStopInfiniteContext(std::uint32_t frequency, int limit);
    void resetStopInfiniteContext();
    void resetInfiniteCounter();
    // The calls of a stop, from any thread. requestStop ends the running
    // script, and every later one, with "script terminated": a stop that
    // cannot wait any longer. holdRuns does the same until the shutdown
    // scripts begin (beginShutdownRuns, on the engine's thread); false when
    // they had begun already.
    void requestStop();
    bool holdRuns();
    void beginShutdownRuns();
    bool refusesRuns() const;
    // While it lives, on the engine's thread, a hold neither refuses nor
    // ends what the engine runs: loading a script, creating and deleting its
    // instances, which the shutdown scripts may need. requestStop still does.
    class HoldExemption {
    public:
        explicit HoldExemption(ScriptInterop& interop);
        ~HoldExemption();
        HoldExemption(HoldExemption const&) = delete;
        HoldExemption& operator=(HoldExemption const&) = delete;

    private:
        ScriptInterop& interop;
    };
    // One guard tick now, as the watchdog gives them.
    void requestGuardCheck();
    int infiniteCounter() const;
    // The engine's heap as the heap limit counts it.
    std::size_t heapBytes();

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
    std::unique_ptr<Engine> engineState;
};

}  // namespace OstrelIot::Scripter
