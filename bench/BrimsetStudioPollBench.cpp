// Polling 10,000 PLC variables every 100 ms through the studio driver and
// the stand-in runtime library's simulated PLC. Every variable changes each
// cycle, so every read value passes the driver's change filter. The figures:
// values read per second (the library's read calls) and the process's CPU,
// which here includes the simulated PLC. The polling driver pauses
// "PollInterval" after each cycle, so the rate stays below VARIABLES per
// interval; the cycle's own time and the rate it would allow are printed
// too.
#include "BPApiSimulation.h"
#include "BrimsetStudioDriver.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace Studio = OstrelIot::DriverBrimsetStudio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int VARIABLES = 10'000;
constexpr int POLL_INTERVAL_MS = 100;
constexpr auto PHASE = 10s;

std::atomic<std::uint64_t> reads{0};

// Counts the read calls on their way to the library.
class CountingFunctions : public Studio::BPApiFunctions {
public:
    std::uint32_t BPApiVarRead(void* buffer, std::uint32_t handle, std::int32_t size) override {
        reads.fetch_add(1, std::memory_order_relaxed);
        return Studio::BPApiFunctions::BPApiVarRead(buffer, handle, size);
    }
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
    auto const readsBefore = reads.load();
    auto const forwardedBefore = forwarded.load();
    auto const cpuBefore = cpuSeconds();
    auto const start = Clock::now();
    std::this_thread::sleep_for(PHASE);
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const valuesPerSecond = static_cast<double>(reads.load() - readsBefore) / seconds;
    double const forwardedPerSecond = static_cast<double>(forwarded.load() - forwardedBefore) / seconds;
    double const cpu = (cpuSeconds() - cpuBefore) / seconds * 100.0;
    changing = false;
    plc.join();
    driver.stop();

    fmt::print("studio poll, {} variables every {} ms\n", VARIABLES, POLL_INTERVAL_MS);
    fmt::print("values read: {:.0f} values/s\n", valuesPerSecond);
    fmt::print("values forwarded: {:.0f} values/s\n", forwardedPerSecond);
    double const cycleMs = VARIABLES / valuesPerSecond * 1000.0 - POLL_INTERVAL_MS;
    fmt::print("cycle of {} reads: {:.1f} ms (driver capacity {:.0f} values/s)\n", VARIABLES, cycleMs,
               VARIABLES / (cycleMs / 1000.0));
    fmt::print("process cpu (driver and simulated PLC): {:.1f} %\n", cpu);
    return 0;
}
