#pragma once

// The engine's own headers stay behind this file: only the engine layer's
// sources include it.
#include "ostrel/script-engine/ScriptInterop.hpp"

#include <jsapi.h>
#include <jsfriendapi.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace OstrelIot::Scripter::detail {

enum class SlotKind : std::uint8_t { Plain, Script, Module };

// The values a ScriptValue refers to, each kept alive by a persistent root.
// Handles start at 1; freed slots are reused.
class ValueTable {
public:
    explicit ValueTable(JSContext* cx) : cx_(cx) {}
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

    JSContext* cx_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

struct Native {
    NativeKind kind;
    std::unique_ptr<JS::PersistentRootedObject> function;
};

enum class Abort { None, Infinite, Heap, Stop };

// What a stop of the engine lets run: Held ends the run in progress and
// refuses new ones until the shutdown scripts begin.
enum class RunGate { Open, Held, ShutdownRuns };

}  // namespace OstrelIot::Scripter::detail

namespace OstrelIot::Scripter {

struct ScriptInterop::Engine {
    JSContext* cx = nullptr;
    std::unique_ptr<JS::PersistentRootedObject> global;
    // Made at the start: when the heap is full there is no room for a new
    // error object.
    std::unique_ptr<JS::PersistentRootedValue> heapAbortError;
    std::shared_ptr<detail::ValueTable> values;
    std::shared_ptr<IProjectHelper> projectHelper;
    std::shared_ptr<IFileHandling> fileHandling;
    EngineLimits limits;

    IScriptInterop* scriptInterop = nullptr;
    IScriptTagInterop* tagInterop = nullptr;
    // Index = function id - 1.
    std::vector<detail::Native> natives;
    // Argument lists of the natives, one per nesting level, kept so that a
    // system call allocates no list.
    std::vector<SystemCallValues> argumentPool;
    std::size_t nativeDepth = 0;

    // Module file path to its module; the module's private value is the
    // index of its path in modulePaths.
    std::unordered_map<std::string, std::unique_ptr<JS::PersistentRootedObject>> modules;
    std::vector<std::string> modulePaths;

    // Guard state, read and changed on the engine's thread only.
    struct Guard {
        int limit;
        int counter;
        std::uint32_t frequency;
    };
    std::optional<Guard> guard;
    detail::Abort abort = detail::Abort::None;
    bool outOfMemory = false;
    // The engine's own account of its heap: "mallocBytes" of this object is
    // what the engine's things hold outside the collected heap (string
    // contents, array elements, buffers).
    std::unique_ptr<JS::PersistentRootedObject> memoryInfo;

    // The CPU clock of the engine's thread: the loop guard counts the time a
    // run computes, not the time it waits for the processor on a busy
    // machine or for a blocking call.
    clockid_t cpuClock{};
    std::atomic<std::int64_t> runCpuStart{0};

    // Shared with the watchdog thread and with a stop.
    std::atomic<int> pendingTicks{0};
    std::atomic<bool> heapCheckDue{false};
    // Set from any thread by requestStop: every script from then on ends.
    std::atomic<bool> stopRequested{false};
    std::atomic<detail::RunGate> gate{detail::RunGate::Open};
    std::atomic<int> runDepth{0};
    std::atomic<std::uint64_t> runGeneration{0};
    std::atomic<std::uint32_t> tickMicroseconds{0};
    // The watchdog sleeps while no script runs; the first run wakes it.
    std::atomic<bool> watchdogIdle{false};
    std::mutex watchdogMutex;
    std::condition_variable watchdogWake;
    bool watchdogStop = false;
    std::thread watchdog;

    void watchdogLoop();
    void startRun();
    void endRun();
    // The engine's heap: its collected heap and what its things hold beside.
    // The engine counts what young things (in the nursery, the collector's
    // young generation) hold beside only once they are moved out of it: with
    // `young`, they are moved first (a minor collection, about 0.1 ms).
    std::size_t heapBytes(bool young);
    // Past the limit after a collection (garbage counts until collected):
    // logs it and marks the run stopped. Engine thread only.
    bool stopIfOverHeapLimit(bool young);
    std::size_t heapLimit() const;
    // Loading a script and creating or deleting its instances: work a hold
    // does not cut (only a final stop does). Engine thread only.
    int holdExemptions = 0;
    bool refusesRuns() const {
        return stopRequested.load() || (gate.load() == detail::RunGate::Held && holdExemptions == 0);
    }
};

ScriptInterop::Engine& engineOf(JSContext* cx);

}  // namespace OstrelIot::Scripter
