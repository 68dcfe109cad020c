// Polling 10,000 PLC variables every 100 ms through the studio driver and
// the stand-in runtime library's simulated PLC. Every variable changes each
// cycle, so every read value passes the driver's change filter. The figures:
// values read per second (the library's read calls) and the process's CPU,
// which here includes the simulated PLC. The polling driver keeps a period
// of "PollInterval" from the start of one cycle to the start of the next, so
// the rate reaches VARIABLES per interval as long as a cycle is shorter; the
// cycle's own time and the rate it would allow are printed too.
#include "BPApiSimulation.h"
#include "BrimsetStudioDriver.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Studio = OstrelIot::DriverBrimsetStudio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int VARIABLES = 10'000;
constexpr int POLL_INTERVAL_MS = 100;
constexpr auto PHASE = 10s;

std::atomic<std::uint64_t> reads{0};
// Cycles seen and their summed time from first to last read, in ns.
std::atomic<std::uint64_t> cycles{0};
std::atomic<std::uint64_t> cycleNanoseconds{0};

// The start of the latest cycle and the reads counted before it: the rate
// is taken between two cycle starts, over whole cycles, because a window of
// fixed length holds one cycle more or less by chance (1 % at 10 s).
struct CycleMark {
    Clock::time_point start{};
    std::uint64_t readsBefore = 0;
};
std::mutex markMutex;
CycleMark mark;

CycleMark latestMark() {
    std::lock_guard lock(markMutex);
    return mark;
}

// Counts the read calls on their way to the library, and times the cycles:
// the driver reads every handle once per cycle, so every VARIABLES-th read
// begins one (a count, not a gap in time, also holds when a cycle is slower
// than the gap would be).
class CountingFunctions : public Studio::BPApiFunctions {
public:
    std::uint32_t BPApiVarRead(void* buffer, std::uint32_t handle, std::int32_t size) override {
        auto const before = reads.fetch_add(1, std::memory_order_relaxed);
        auto const now = Clock::now();
        if (before % VARIABLES == 0) {
            if (cycleStart != Clock::time_point{}) {
                cycles.fetch_add(1, std::memory_order_relaxed);
                cycleNanoseconds.fetch_add(
                    static_cast<std::uint64_t>(std::chrono::nanoseconds(lastRead - cycleStart).count()),
                    std::memory_order_relaxed);
            }
            cycleStart = now;
            std::lock_guard lock(markMutex);
            mark = CycleMark{now, before};
        }
        lastRead = now;
        return Studio::BPApiFunctions::BPApiVarRead(buffer, handle, size);
    }

private:
    // The driver thread's own.
    Clock::time_point cycleStart{};
    Clock::time_point lastRead{};
};

class SilentLogger : public IDriverLogger {
public:
    void info(std::string const&) override {}
    void verbose(std::string const&) override {}
    void warning(std::string const&) override {}
    void error(std::string const& text) override { fmt::print(stderr, "{}\n", text); }
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    BPApiSimReset();
    std::vector<DriverTagDefinition> definitions;
    std::vector<std::string> ids;
    for (int i = 0; i < VARIABLES; ++i) {
        auto const path = fmt::format("Plant.Value{}", i);
        std::int32_t const value = i;
        BPApiSimSetVariable(path.c_str(), 4, &value, sizeof value);
        DriverTagDefinition definition;
        definition.id = fmt::format("2_{}", i);
        definition.type = TagType::Numeric;
        definition.ioType = IOType::Input;
        definition.parameters = {{"Path", path}};
        ids.push_back(definition.id);
        definitions.push_back(std::move(definition));
    }

    std::atomic<std::uint64_t> forwarded{0};
    Studio::BrimsetStudioDriver driver(std::make_shared<SilentLogger>());
    driver.setBpApiFunctions(std::make_unique<CountingFunctions>());
    driver.setParameters({{"PollInterval", std::to_string(POLL_INTERVAL_MS)}});
    driver.setTagUpdatedListener([&](TagUpdatedMessage) { forwarded.fetch_add(1, std::memory_order_relaxed); });
    driver.addTagDefinitions(definitions);
    driver.registerTagDefinitions(ids);
    driver.start();

    // Every variable changes every 50 ms.
    std::atomic<bool> changing{true};
    std::thread plc([&] {
        std::int32_t round = 0;
        while (changing) {
            ++round;
            for (int i = 0; i < VARIABLES; ++i) {
                auto const path = fmt::format("Plant.Value{}", i);
                std::int32_t const value = i + round;
                BPApiSimSetVariable(path.c_str(), 4, &value, sizeof value);
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    std::this_thread::sleep_for(2s);  // handles opened, first cycles done
    auto const markBefore = latestMark();
    auto const cyclesBefore = cycles.load();
    auto const cycleNanosecondsBefore = cycleNanoseconds.load();
    auto const forwardedBefore = forwarded.load();
    auto const cpuBefore = cpuSeconds();
    auto const start = Clock::now();
    std::this_thread::sleep_for(PHASE);
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto const markAfter = latestMark();
    double const valuesPerSecond = static_cast<double>(markAfter.readsBefore - markBefore.readsBefore) /
                                   std::chrono::duration<double>(markAfter.start - markBefore.start).count();
    double const forwardedPerSecond = static_cast<double>(forwarded.load() - forwardedBefore) / seconds;
    double const cpu = (cpuSeconds() - cpuBefore) / seconds * 100.0;
    auto const cyclesTimed = cycles.load() - cyclesBefore;
    double const cycleMs = cyclesTimed == 0 ? 0.0
                                            : static_cast<double>(cycleNanoseconds.load() - cycleNanosecondsBefore) /
                                                  static_cast<double>(cyclesTimed) / 1e6;
    changing = false;
    plc.join();
    driver.stop();

    fmt::print("studio poll, {} variables every {} ms\n", VARIABLES, POLL_INTERVAL_MS);
    fmt::print("values read: {:.0f} values/s\n", valuesPerSecond);
    fmt::print("values forwarded: {:.0f} values/s\n", forwardedPerSecond);
    fmt::print("cycle of {} reads: {:.1f} ms (driver capacity {:.0f} values/s)\n", VARIABLES, cycleMs,
               VARIABLES / (cycleMs / 1000.0));
    fmt::print("process cpu (driver and simulated PLC): {:.1f} %\n", cpu);
    return 0;
}
