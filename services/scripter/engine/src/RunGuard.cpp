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
constexpr std::size_t minimumHeapBytes = std::size_t{16} << 20;

std::int64_t cpuNanoseconds(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::size_t heapLimitOf(EngineLimits const& limits) { return std::max(limits.heapLimitBytes, minimumHeapBytes); }

RunGuard::RunGuard(JSContext* cx, JS::HandleObject global, EngineLimits limits) : cx_(cx), limits_(limits) {
    if (pthread_getcpuclockid(pthread_self(), &cpuClock_) != 0) {
        throw std::runtime_error("scripter: the CPU clock of the script engine's thread cannot be read");
    }
    {
        JSAutoRealm realm(cx_, global);
        JS::RootedObject memoryInfo(cx_, js::gc::NewMemoryInfoObject(cx_));
        if (memoryInfo == nullptr) {
            JS_ClearPendingException(cx_);
            spdlog::critical("scripter: the script engine cannot tell what its things hold beside its collected heap");
        } else {
            memoryInfo_ = std::make_unique<JS::PersistentRootedObject>(cx_, memoryInfo);
        }
    }
    JS_AddInterruptCallback(cx_, onInterrupt);
    JS::SetOutOfMemoryCallback(cx_, onOutOfMemory, nullptr);
    watchdog_ = std::thread([this] { watchdogLoop(); });
}

RunGuard::~RunGuard() {
    {
        std::lock_guard lock(watchdogMutex_);
        watchdogStop_ = true;
    }
    watchdogWake_.notify_all();
    watchdog_.join();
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

bool RunGuard::interrupt() {
    // The engine also looks for interrupts in its own code between runs
    // (a conversion to text, for example): a tick there counts for no run.
    if (runDepth_.load() == 0) {
        pendingTicks_ = 0;
        return true;
    }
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
    if (heapCheckDue_.exchange(false) && stopIfOverHeapLimit(true)) return false;
    auto const ticks = pendingTicks_.exchange(0);
    if (ticks > 0 && loopGuard_) {
        auto& guard = *loopGuard_;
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
    std::unique_lock lock(watchdogMutex_);
    while (!watchdogStop_) {
        if (runDepth_.load() == 0) {
            watchdogIdle_ = true;
            watchdogWake_.wait(lock, [this] { return watchdogStop_ || runDepth_.load() > 0; });
            watchdogIdle_ = false;
            continue;
        }
        auto const tick = tickMicroseconds_.load();
        auto const period = tick > 0 ? std::min(std::chrono::microseconds(tick), heapCheckPeriod) : heapCheckPeriod;
        watchdogWake_.wait_for(lock, period);
        if (watchdogStop_) break;
        if (runDepth_.load() == 0) continue;
        if (auto const current = runGeneration_.load(); current != generation) {
            generation = current;
            ticksGiven = 0;
        }
        bool request = false;
        if (tick > 0) {
            auto const used = cpuNanoseconds(cpuClock_) - runCpuStart_.load();
            auto const due = used / (static_cast<std::int64_t>(tick) * 1000);
            if (due > ticksGiven) {
                pendingTicks_ += static_cast<int>(std::min<std::int64_t>(due - ticksGiven, 1 << 20));
                ticksGiven = due;
                request = true;
            }
        }
        if (auto const now = std::chrono::steady_clock::now(); now - lastHeapCheck >= heapCheckPeriod) {
            lastHeapCheck = now;
            heapCheckDue_ = true;
            request = true;
        }
        if (request) JS_RequestInterruptCallback(cx_);
    }
}

bool RunGuard::beginRun() {
    if (runDepth_.load() == 0) {
        abort = Abort::None;
        outOfMemory = false;
        pendingTicks_ = 0;
        if (loopGuard_) loopGuard_->counter = 0;
        runCpuStart_ = cpuNanoseconds(cpuClock_);
        runGeneration_.fetch_add(1);
        runDepth_.fetch_add(1);
        if (watchdogIdle_.load()) {
            std::lock_guard lock(watchdogMutex_);
            watchdogWake_.notify_all();
        }
        return true;
    }
    runDepth_.fetch_add(1);
    return false;
}

void RunGuard::endRun() { runDepth_.fetch_sub(1); }

std::int64_t RunGuard::runCpuNanoseconds() const { return cpuNanoseconds(cpuClock_) - runCpuStart_.load(); }

void RunGuard::setLoopGuard(std::uint32_t frequency, int limit) {
    loopGuard_ = LoopGuard{limit, 0, frequency};
    tickMicroseconds_ = std::max<std::uint32_t>(frequency, 1);
    watchdogWake_.notify_all();
}

void RunGuard::clearLoopGuard() {
    tickMicroseconds_ = 0;
    loopGuard_.reset();
    pendingTicks_ = 0;
}

void RunGuard::resetLoopCounter() {
    if (loopGuard_) loopGuard_->counter = 0;
}

void RunGuard::requestCheck() {
    ++pendingTicks_;
    JS_RequestInterruptCallback(cx_);
}

void RunGuard::requestStop() {
    stopRequested_ = true;
    JS_RequestInterruptCallback(cx_);
}

bool RunGuard::holdRuns() {
    auto expected = RunGate::Open;
    if (!gate_.compare_exchange_strong(expected, RunGate::Held)) return false;
    JS_RequestInterruptCallback(cx_);
    return true;
}

void RunGuard::beginShutdownRuns() { gate_ = RunGate::ShutdownRuns; }

std::size_t RunGuard::heapLimit() const { return heapLimitOf(limits_); }

std::size_t RunGuard::heapBytes(bool young) {
    if (young) {
        // Disabling the nursery empties it; leaving the scope enables it.
        JS::AutoDisableGenerationalGC moveYoungThings(cx_);
    }
    JS::RootedValue mallocBytes(cx_);
    if (!memoryInfo_ || !JS_GetProperty(cx_, *memoryInfo_, "mallocBytes", &mallocBytes) || !mallocBytes.isNumber()) {
        JS_ClearPendingException(cx_);
        mallocBytes.setNumber(0.0);
    }
    return static_cast<std::size_t>(JS_GetGCParameter(cx_, JSGC_BYTES)) +
           static_cast<std::size_t>(std::max(0.0, mallocBytes.toNumber()));
}

bool RunGuard::stopIfOverHeapLimit(bool young) {
    if (heapBytes(young) <= heapLimit()) return false;
    JS_GC(cx_);
    auto const held = heapBytes(false);
    if (held <= heapLimit()) return false;
    spdlog::error("scripter: script stopped: the engine heap of {} bytes passed its limit of {} bytes", held,
                  heapLimit());
    abort = Abort::Heap;
    return true;
}

}  // namespace OstrelIot::Scripter::detail
