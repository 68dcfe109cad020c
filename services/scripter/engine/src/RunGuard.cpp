#include "RunGuard.hpp"

#include "Engine.hpp"

#include <js/GCAPI.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/PropertyAndElement.h>

#include <spdlog/spdlog.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace OstrelIot::Scripter::detail {

namespace {

// The GC heap may not grow below what the engine itself needs to start.
constexpr std::size_t MINIMUM_HEAP_BYTES = std::size_t{16} << 20;
// A look at the heap reads the engine's account of it: the small arguments
// of most system calls are looked at together, once this much is charged.
constexpr std::size_t NATIVE_CHECK_BYTES = std::size_t{256} << 10;

std::int64_t cpuNanoseconds(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::size_t heapLimitOf(EngineLimits const& limits) { return std::max(limits.heapLimitBytes, MINIMUM_HEAP_BYTES); }

RunGuard::RunGuard(JSContext* cx, JS::HandleObject global, EngineLimits limits) : cx(cx), limits(limits) {
    if (pthread_getcpuclockid(pthread_self(), &cpuClock) != 0) {
        throw std::runtime_error("scripter: the CPU clock of the script engine's thread cannot be read");
    }
    {
        JSAutoRealm realm(cx, global);
        JS::RootedObject info(cx, js::gc::NewMemoryInfoObject(cx));
        if (info == nullptr) {
            JS_ClearPendingException(cx);
            spdlog::critical("scripter: the script engine cannot tell what its things hold beside its collected heap");
        } else {
            memoryInfo = std::make_unique<JS::PersistentRootedObject>(cx, info);
        }
    }
    JS_AddInterruptCallback(cx, onInterrupt);
    JS::SetOutOfMemoryCallback(cx, onOutOfMemory, nullptr);
    JS_SetGCCallback(cx, onCollected, nullptr);
    watchdog = std::thread([this] { watchdogLoop(); });
}

RunGuard::~RunGuard() {
    JS_SetGCCallback(cx, nullptr, nullptr);
    {
        std::lock_guard lock(watchdogMutex);
        watchdogStop = true;
    }
    watchdogWake.notify_all();
    watchdog.join();
}

// Both callbacks may come while the context is torn down, after the guard.
bool RunGuard::onInterrupt(JSContext* cx) {
    auto const& guard = engineOf(cx).runGuard;
    return guard == nullptr || guard->interrupt();
}

void RunGuard::onOutOfMemory(JSContext* cx, void*) {
    auto const& guard = engineOf(cx).runGuard;
    if (guard == nullptr) return;
    guard->outOfMemory = true;
    JS_RequestInterruptCallback(cx);
}

// The engine collects on its own once its heap grew by its growth factor
// (see EngineContext): a run whose heap grows is looked at after each such
// collection, at the pace of its growth, not only every 50 ms, when it
// may have grown several times past the limit. The look itself waits for
// the next interrupt check: nothing may run inside a collection. Our own
// collections (a look's) need no look after them.
void RunGuard::onCollected(JSContext* cx, JSGCStatus status, JS::GCReason reason, void*) {
    if (status != JSGC_END || reason == JS::GCReason::API) return;
    auto const& guard = engineOf(cx).runGuard;
    if (guard == nullptr || guard->runDepth.load() == 0) return;
    guard->heapCheckDue = true;
    JS_RequestInterruptCallback(cx);
}

bool RunGuard::interrupt() {
    // The engine also looks for interrupts in its own code between runs
    // (a conversion to text, for example): a tick there counts for no run.
    if (runDepth.load() == 0) {
        pendingTicks = 0;
        return true;
    }
    // An abort ends the whole run: code that comes after the aborted part
    // in the same run (its promise reactions) does not start afresh.
    if (abort != Abort::None) return false;
    if (refusesRuns()) {
        abort = Abort::Stop;
        return false;
    }
    // A script may catch the engine's out-of-memory error and go on
    // allocating: stop it here, where no script can intervene.
    if (outOfMemory) {
        abort = Abort::Heap;
        return false;
    }
    if (heapCheckDue.exchange(false) && stopIfOverHeapLimit(true)) return false;
    auto const ticks = pendingTicks.exchange(0);
    if (ticks > 0 && loopGuard) {
        auto& guard = *loopGuard;
        // Tick by tick: the (limit + 1)-th of a run stops it.
        if (static_cast<std::int64_t>(guard.counter) + ticks <= guard.limit) {
            guard.counter += ticks;
            return true;
        }
        spdlog::warn("scripter: infinite script abort done");
        guard.counter = 0;
        abort = Abort::Infinite;
        return false;
    }
    return true;
}

void RunGuard::watchdogLoop() {
    // The heap is looked at this often while a run goes on, however often
    // the guard ticks: a look takes a minor collection.
    constexpr std::chrono::microseconds heapCheckPeriod{50'000};
    std::uint64_t generation = 0;
    std::int64_t ticksGiven = 0;
    auto lastHeapCheck = std::chrono::steady_clock::now();
    std::unique_lock lock(watchdogMutex);
    while (!watchdogStop) {
        if (runDepth.load() == 0) {
            watchdogIdle = true;
            watchdogWake.wait(lock, [this] { return watchdogStop || runDepth.load() > 0; });
            watchdogIdle = false;
            continue;
        }
        auto const tick = tickMicroseconds.load();
        auto const period = tick > 0 ? std::min(std::chrono::microseconds(tick), heapCheckPeriod) : heapCheckPeriod;
        watchdogWake.wait_for(lock, period);
        if (watchdogStop) break;
        if (runDepth.load() == 0) continue;
        if (auto const current = runGeneration.load(); current != generation) {
            generation = current;
            ticksGiven = 0;
        }
        bool request = false;
        if (tick > 0) {
            auto const used = cpuNanoseconds(cpuClock) - runCpuStart.load();
            auto const due = used / (static_cast<std::int64_t>(tick) * 1000);
            if (due > ticksGiven) {
                pendingTicks += static_cast<int>(std::min<std::int64_t>(due - ticksGiven, 1 << 20));
                ticksGiven = due;
                request = true;
            }
        }
        if (auto const now = std::chrono::steady_clock::now(); now - lastHeapCheck >= heapCheckPeriod) {
            lastHeapCheck = now;
            heapCheckDue = true;
            request = true;
        }
        if (request) JS_RequestInterruptCallback(cx);
    }
}

bool RunGuard::beginRun() {
    if (runDepth.load() == 0) {
        abort = Abort::None;
        outOfMemory = false;
        pendingTicks = 0;
        if (loopGuard) loopGuard->counter = 0;
        runCpuStart = cpuNanoseconds(cpuClock);
        runGeneration.fetch_add(1);
        runDepth.fetch_add(1);
        if (watchdogIdle.load()) {
            std::lock_guard lock(watchdogMutex);
            watchdogWake.notify_all();
        }
        return true;
    }
    runDepth.fetch_add(1);
    return false;
}

void RunGuard::endRun() { runDepth.fetch_sub(1); }

std::int64_t RunGuard::runCpuNanoseconds() const { return cpuNanoseconds(cpuClock) - runCpuStart.load(); }

void RunGuard::setLoopGuard(std::uint32_t frequency, int limit) {
    loopGuard = LoopGuard{limit, 0, frequency};
    tickMicroseconds = std::max<std::uint32_t>(frequency, 1);
    watchdogWake.notify_all();
}

void RunGuard::clearLoopGuard() {
    tickMicroseconds = 0;
    loopGuard.reset();
    pendingTicks = 0;
}

void RunGuard::resetLoopCounter() {
    if (loopGuard) loopGuard->counter = 0;
}

void RunGuard::requestCheck() {
    ++pendingTicks;
    JS_RequestInterruptCallback(cx);
}

void RunGuard::requestStop() {
    stopRequested = true;
    JS_RequestInterruptCallback(cx);
}

bool RunGuard::holdRuns() {
    auto expected = RunGate::Open;
    if (!gate.compare_exchange_strong(expected, RunGate::Held)) return false;
    JS_RequestInterruptCallback(cx);
    return true;
}

void RunGuard::beginShutdownRuns() { gate = RunGate::ShutdownRuns; }

std::size_t RunGuard::heapLimit() const { return heapLimitOf(limits); }

std::size_t RunGuard::heapBytes(bool young) {
    if (young) {
        // Disabling the nursery empties it; leaving the scope enables it.
        JS::AutoDisableGenerationalGC moveYoungThings(cx);
    }
    JS::RootedValue mallocBytes(cx);
    if (!memoryInfo || !JS_GetProperty(cx, *memoryInfo, "mallocBytes", &mallocBytes) || !mallocBytes.isNumber()) {
        JS_ClearPendingException(cx);
        mallocBytes.setNumber(0.0);
    }
    return static_cast<std::size_t>(JS_GetGCParameter(cx, JSGC_BYTES)) +
           static_cast<std::size_t>(std::max(0.0, mallocBytes.toNumber())) + nativeBytes;
}

bool RunGuard::chargeNative(std::size_t bytes) {
    nativeBytes += bytes;
    nativeBytesUnchecked += bytes;
    if (nativeBytesUnchecked < NATIVE_CHECK_BYTES) return true;
    nativeBytesUnchecked = 0;
    return !stopIfOverHeapLimit(false);
}

void RunGuard::releaseNative(std::size_t bytes) {
    nativeBytes -= std::min(bytes, nativeBytes);
    nativeBytesUnchecked -= std::min(bytes, nativeBytesUnchecked);
}

bool RunGuard::stopIfOverHeapLimit(bool young) {
    if (heapBytes(young) <= heapLimit()) return false;
    JS_GC(cx);
    auto const held = heapBytes(false);
    if (held <= heapLimit()) return false;
    spdlog::error("scripter: script stopped: the engine heap of {} bytes passed its limit of {} bytes", held,
                  heapLimit());
    abort = Abort::Heap;
    return true;
}

}  // namespace OstrelIot::Scripter::detail
