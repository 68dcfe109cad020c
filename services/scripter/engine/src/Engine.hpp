#pragma once

// The engine's own headers stay behind this file: only the engine layer's
// sources include it.
#include "ostrel/script-engine/ScriptInterop.hpp"

#include "EngineContext.hpp"
#include "ModuleLoader.hpp"
#include "RunGuard.hpp"

#include <jsapi.h>
#include <jsfriendapi.h>

#include <memory>
#include <vector>

namespace OstrelIot::Scripter::detail {

enum class SlotKind : std::uint8_t { Plain, Script, Module };

// The values a ScriptValue refers to, each kept alive by a persistent root.
// Handles start at 1; freed slots are reused.
class ValueTable {
public:
    explicit ValueTable(JSContext* cx) : cx(cx) {}
    std::uint32_t add(JS::HandleValue value, SlotKind kind);
    std::uint32_t addScript(JS::HandleScript script);
    JS::Value get(std::uint32_t handle) const;
    JSScript* script(std::uint32_t handle) const;
    SlotKind kind(std::uint32_t handle) const;
    void release(std::uint32_t handle);
    void clear();

private:
    struct Slot {
        std::unique_ptr<JS::PersistentRootedValue> value;
        std::unique_ptr<JS::PersistentRooted<JSScript*>> script;
        SlotKind kind = SlotKind::Plain;
    };
    std::uint32_t claim();

    JSContext* cx;
    std::vector<Slot> slots;
    std::vector<std::uint32_t> freeSlots;
};

struct Native {
    NativeKind kind;
    std::unique_ptr<JS::PersistentRootedObject> function;
};

}  // namespace OstrelIot::Scripter::detail

namespace OstrelIot::Scripter {

// One engine context and its parts, behind ScriptInterop. Members are
// destroyed in reverse order: every root of the context before the context.
struct ScriptInterop::Engine {
    Engine(std::shared_ptr<IProjectHelper> projectHelper, std::shared_ptr<IFileHandling> fileHandling,
           EngineLimits limits);
    ~Engine();
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;

    detail::EngineContext context;
    JSContext* const cx;
    JS::PersistentRootedObject* const global;
    // Made at the start: when the heap is full there is no room for a new
    // error object.
    std::unique_ptr<JS::PersistentRootedValue> heapAbortError;
    std::shared_ptr<detail::ValueTable> values;
    std::unique_ptr<detail::ModuleLoader> modules;
    std::unique_ptr<detail::RunGuard> runGuard;

    // The natives: the script context behind them and, index = function id
    // - 1, the engine functions.
    IScriptInterop* scriptInterop = nullptr;
    IScriptTagInterop* tagInterop = nullptr;
    std::vector<detail::Native> natives;
    // Argument lists of finished native calls, kept so that a system call
    // seldom allocates one. A call takes its list out and owns it until it
    // ends: converting an argument can run script (a getter, a toString, a
    // proxy's trap), and that script can call natives in turn.
    std::vector<SystemCallValues> spareArguments;
};

ScriptInterop::Engine& engineOf(JSContext* cx);

}  // namespace OstrelIot::Scripter
