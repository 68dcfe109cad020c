#pragma once

// The guards of the engine's runs: the endless-loop guard, the heap limit
// and the stops from other threads. One per engine context; the watchdog
// thread it owns asks the engine to look at them while a run goes on.
#include "ostrel/script-engine/ScriptInterop.hpp"

#include <jsapi.h>
#include <js/GCAPI.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace OstrelIot::Scripter::detail {

// Why the engine ended a run that no script could catch.
enum class Abort { None, Infinite, Heap, Stop };

// What a stop of the engine lets run: Held ends the run in progress and
// refuses new ones until the shutdown scripts begin.
enum class RunGate { Open, Held, ShutdownRuns };

// The engine's heap limit: the configured one, but never below what the
// engine itself needs to start.
std::size_t heapLimitOf(EngineLimits const& limits);

class RunGuard {
public:
    // Installs the engine's interrupt and out-of-memory callbacks and starts
    // the watchdog. Made on the engine's thread: its CPU clock is the one
    // the loop guard counts.
    RunGuard(JSContext* cx, JS::HandleObject global, EngineLimits limits);
    // Joins the watchdog: it must be gone before the context is.
    ~RunGuard();
    RunGuard(RunGuard const&) = delete;
    RunGuard& operator=(RunGuard const&) = delete;

    // A run and the runs it nests; true for the outermost one, which counts
    // the guard from 0.
    bool beginRun();
    void endRun();
    // CPU time the engine's thread spent in the outermost run so far.
    std::int64_t runCpuNanoseconds() const;

    // The endless-loop guard (see ScriptInterop::initStopInfiniteContext).
    void setLoopGuard(std::uint32_t frequency, int limit);
    void clearLoopGuard();
    void resetLoopCounter();
    int loopCounter() const { return loopGuard ? loopGuard->counter : 0; }
    void requestCheck();

    // Stops, from any thread except beginShutdownRuns.
    void requestStop();
    bool holdRuns();
    void beginShutdownRuns();
    bool refusesRuns() const { return stopRequested.load() || (gate.load() == RunGate::Held && holdExemptions == 0); }
    // Work a hold does not cut (only a final stop does). Engine thread only.
    void addHoldExemption() { ++holdExemptions; }
    void removeHoldExemption() { --holdExemptions; }

    // The engine's heap: its collected heap and what its things hold beside.
    // The engine counts what young things (in the nursery, the collector's
    // young generation) hold beside only once they are moved out of it: with
    // `young`, they are moved first (a minor collection, about 0.1 ms).
    std::size_t heapBytes(bool young);
    std::size_t heapLimit() const;
    // Past the limit after a collection (garbage counts until collected):
    // logs it and marks the run stopped. Engine thread only.
    bool stopIfOverHeapLimit(bool young);
    // What the natives in progress hold outside the engine (their arguments
    // turned into texts) counts with the heap: false, with the run marked
    // stopped, when a charge takes the heap past its limit. Engine thread
    // only; every charge is released when its call ends.
    bool chargeNative(std::size_t bytes);
    void releaseNative(std::size_t bytes);

    // What ended the last run, and whether the engine ran out of room
    // during it; taken by the one who turns the failed run into an error.
    Abort abort = Abort::None;
    bool outOfMemory = false;

    static bool onInterrupt(JSContext* cx);
    static void onOutOfMemory(JSContext* cx, void*);
    static void onCollected(JSContext* cx, JSGCStatus status, JS::GCReason reason, void*);

private:
    void watchdogLoop();
    bool interrupt();

    JSContext* cx;
    EngineLimits limits;
    // The engine's own account of its heap: "mallocBytes" of this object is
    // what the engine's things hold outside the collected heap (string
    // contents, array elements, buffers).
    std::unique_ptr<JS::PersistentRootedObject> memoryInfo;

    // Loop guard state, read and changed on the engine's thread only.
    struct LoopGuard {
        int limit;
        int counter;
        std::uint32_t frequency;
    };
    std::optional<LoopGuard> loopGuard;
    int holdExemptions = 0;
    // Charged by the natives in progress, and the part of it not yet looked
    // at against the limit. Engine thread only.
    std::size_t nativeBytes = 0;
    std::size_t nativeBytesUnchecked = 0;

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
    std::atomic<RunGate> gate{RunGate::Open};
    std::atomic<int> runDepth{0};
    std::atomic<std::uint64_t> runGeneration{0};
    std::atomic<std::uint32_t> tickMicroseconds{0};
    // The watchdog sleeps while no script runs; the first run wakes it.
    std::atomic<bool> watchdogIdle{false};
    std::mutex watchdogMutex;
    std::condition_variable watchdogWake;
    bool watchdogStop = false;
    std::thread watchdog;
};

}  // namespace OstrelIot::Scripter::detail
