// Polling 10,000 holding registers of one Modbus TCP device on loopback
// every 100 ms through the driver and its bridge, against the floor set by
// the device: ceil(N / 125) requests times the round trip of one
// 125-register request. The device runs in a child process, so the CPU and
// memory figures are the driver side's alone.
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/driver/CertificateReader.hpp"
#include "ostrel/driver/DriverBase.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "LibmodbusFunctions.hpp"
#include "ModbusClient.hpp"
#include "ModbusDriver.hpp"
#include "ostrel/testing/ModbusTestServer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace Modbus = OstrelIot::DriverModbus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// With 125 registers per read this makes 80 requests a cycle. The device's value vector, the tag
// list and the wait for the first values in poll() take their size from it as well.
constexpr int REGISTERS = 10'000;
constexpr int POLL_INTERVAL_MS = 100;
// Length of one measurement. measure() sleeps this long, once for steady and once for changing
// values, and period() in main divides it by the number of cycles.
constexpr auto PHASE = 10s;

// The device: a libmodbus server in a child process. A byte 'c' on its
// command pipe makes every register change every 50 ms from then on; the
// pipe's end stops it.
struct Device {
    // The struct has no destructor and copies share the descriptor and the child, so stop() has to
    // be called once, after the last use of the device.
    pid_t pid = -1;
    int port = 0;
    int command = -1;

    // Returns in the parent only: the child serves inside this function until the command pipe
    // ends and then leaves through _exit.
    static Device start() {
        int portPipe[2];
        int commandPipe[2];
        if (pipe(portPipe) != 0 || pipe(commandPipe) != 0) throw std::runtime_error("pipe");
        pid_t const pid = fork();
        if (pid == 0) {
            close(portPipe[0]);
            // The child must give up its own copy of the write end. While it held one, read()
            // below would never report the end of the pipe and stop() would wait forever.
            close(commandPipe[1]);
            auto server = OstrelIot::Testing::ModbusTestServer::tcp();
            int const port = server->port();
            if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
            std::atomic<bool> changing{false};
            std::atomic<bool> running{true};
            std::thread changer([&] {
                std::vector<std::uint16_t> values(REGISTERS, 0);
                while (running) {
                    if (changing) {
                        // The 16-bit values wrap from 65535 to 0, so each round still changes
                        // every register. At 50 ms a round, changes come about twice per 100 ms
                        // poll interval.
                        for (auto& value : values) ++value;
                        server->setHoldingRegisters(0, values);
                        server->clearRequests();
                    }
                    std::this_thread::sleep_for(50ms);
                }
            });
            char byte = 0;
            // Blocks until a byte arrives. Bytes other than 'c' are ignored; read() returns 0 once
            // the parent has closed its end or has exited, which ends the loop.
            while (read(commandPipe[0], &byte, 1) == 1) {
                if (byte == 'c') changing = true;
            }
            running = false;
            // The changer thread uses the server, so it has to be finished before the server is
            // destroyed.
            changer.join();
            server.reset();
            // Skips the exit handlers and stdio buffers copied from the parent, so inherited
            // output is not flushed a second time.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies before sending its
        // port makes the read below return 0 and throw instead of blocking.
        close(portPipe[1]);
        close(commandPipe[0]);
        Device device;
        device.pid = pid;
        if (read(portPipe[0], &device.port, sizeof device.port) != sizeof device.port) {
            throw std::runtime_error("device did not start");
        }
        close(portPipe[0]);
        device.command = commandPipe[1];
        return device;
    }
    void startChanging() const {
        char const byte = 'c';
        if (write(command, &byte, 1) != 1) throw std::runtime_error("device gone");
    }
    // The order matters: closing the pipe is what makes the child leave its read loop, and waitpid
    // then collects it. Waiting first would block forever.
    void stop() {
        close(command);
        waitpid(pid, nullptr, 0);
    }
};

// Times every read cycle of the driver.
class TimedModbusDriver : public Modbus::ModbusDriver {
public:
    using ModbusDriver::ModbusDriver;

    // Hands over the cycle times gathered so far and leaves an empty list, under the lock, so a
    // cycle finishing meanwhile lands either in this result or in the next one.
    std::vector<double> takeCycles() {
        std::lock_guard lock(mutex);
        return std::exchange(cycles, {});
    }

protected:
    // The time is taken before the lock, so waiting for takeCycles() does not count as cycle time.
    // A cycle is recorded when it ends, so one that straddles two phases belongs to the later one.
    void readAsync() override {
        auto const begin = Clock::now();
        ModbusDriver::readAsync();
        auto const took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        std::lock_guard lock(mutex);
        cycles.push_back(took);
    }

private:
    std::mutex mutex;
    std::vector<double> cycles;
};

// Stands in for the message buffer: counts what it is handed, under a lock
// like the real one.
class CountingBuffer : public OstrelIot::IMessageBuffer {
public:
    void addMessage(OstrelIot::TagUpdate update) override {
        std::lock_guard lock(mutex);
        // Counted before the move, which may leave the vector in update empty.
        elements += update.values.size();
        last = std::move(update);
    }
    // Into the storage of an earlier update, as the real buffer does with
    // the updates of released batches.
    void addUpdate(std::string const& id, std::string const& name,
                   std::vector<OstrelIot::TagFieldValue>& values) override {
        {
            std::lock_guard lock(mutex);
            elements += values.size();
            last.id = id;
            last.name = name;
            // The swap gives the caller the storage of the previous update. It is cleared after
            // the lock is released, as only the caller holds it by then, and clearing keeps its
            // capacity for reuse.
            last.values.swap(values);
        }
        values.clear();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return elements;
    }

private:
    std::mutex mutex;
    // Running total that is never reset; measure() works with the difference between two readings.
    std::size_t elements = 0;
    OstrelIot::TagUpdate last;
};

// Drops everything but errors, which go to stderr and so stay apart from the figures on stdout.
class QuietLogger : public IDriverLogger {
public:
    void info(std::string const&) override {}
    void verbose(std::string const&) override {}
    void warning(std::string const&) override {}
    void error(std::string const& text) override { fmt::print(stderr, "driver error: {}\n", text); }
};

// Takes a copy, so sorting leaves the caller's order alone. For an even count it returns the upper
// of the two middle values: 1, 2, 3, 4 gives 3. No values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// p is a fraction from 0 to 1. For 100 values and 0.95 the index is 95, the 96th smallest; the
// min() keeps p = 1 from reaching one past the end.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes, so
// the device's work is not in it.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Round trips of one 125-register read on the same device, in ms.
std::vector<double> roundTrips(int port) {
    Modbus::ModbusClient client(std::make_shared<Modbus::LibmodbusFunctions>(), 1, false, false, false, false);
    client.connectTCP("127.0.0.1", port);
    std::vector<double> trips;
    // The first 200 of the 2000 reads are dropped below, leaving 1800 per call and 3600 over the
    // two calls in main.
    for (int i = 0; i < 2000; ++i) {
        auto const begin = Clock::now();
        client.readBuffer(0, Modbus::ModbusObject::HoldingRegisters, 125);
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    trips.erase(trips.begin(), trips.begin() + 200);  // warm-up
    return trips;
}

struct Phase {
    std::vector<double> cycles;
    // Relative to one core, so several busy threads can push it above 100.
    double cpuPercent = 0;
    std::size_t elements = 0;
};

// Needs a driver that is already polling: it only sleeps in the calling thread and compares the
// counters before and after.
Phase measure(TimedModbusDriver& driver, CountingBuffer& buffer) {
    // Throws away the cycles from before the phase, such as those of the start or of the switch to
    // changing values.
    driver.takeCycles();
    auto const elementsBefore = buffer.count();
    auto const cpuBefore = cpuSeconds();
    auto const begin = Clock::now();
    std::this_thread::sleep_for(PHASE);
    Phase phase;
    // Divides by the time that really passed, since a sleep can overrun. For example, 1.5 CPU
    // seconds over 10 s gives 15 percent.
    phase.cpuPercent = 100.0 * (cpuSeconds() - cpuBefore) / std::chrono::duration<double>(Clock::now() - begin).count();
    phase.cycles = driver.takeCycles();
    phase.elements = buffer.count() - elementsBefore;
    return phase;
}

// One single-element tag per register, with addresses 0 to 9999. The "Connection" parameter has to
// match the connection name that poll() sets.
std::vector<OstrelIot::TagDefinition> registerTags() {
    std::vector<OstrelIot::TagDefinition> definitions;
    for (int i = 0; i < REGISTERS; ++i) {
        OstrelIot::TagDefinition definition;
        definition.id = fmt::format("2_{}", i);
        definition.name = fmt::format("Register{}", i);
        definition.arraySize = 1;
        definition.type = OstrelIot::TagType::Numeric;
        definition.ioType = OstrelIot::IOType::Input;
        definition.driver = "driver-modbus";
        definition.driverParameters = {
            {"Connection", "device"}, {"Address", std::to_string(i)}, {"Modbus Objekt", "3"}, {"Datentype", "5"}};
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

struct Polling {
    Phase steady;
    Phase changing;
    double rss = 0;
    double peak = 0;
};

// The driver behind its bridge, as a driver service runs it, polling the
// device with steady and then with changing values. The driver is gone when
// this returns.
Polling poll(Device const& device) {
    auto ownedDriver = std::make_unique<TimedModbusDriver>(std::make_shared<QuietLogger>());
    auto ownedBuffer = std::make_unique<CountingBuffer>();
    // References taken before the pointers are moved into the bridge. Moving a unique_ptr leaves
    // the object where it is, so they hold as long as the bridge keeps the objects.
    auto& driver = *ownedDriver;
    auto& buffer = *ownedBuffer;
    OstrelIot::DriverBase bridge(
        OstrelIot::DriverName{"driver-modbus"},
        OstrelIot::ConfigurationMap{{"PollInterval", OstrelIot::TagValue(std::to_string(POLL_INTERVAL_MS))}},
        std::move(ownedDriver), std::move(ownedBuffer), nullptr, std::make_unique<OstrelIot::DirectoryHelper>(),
        std::make_unique<OstrelIot::FileHandling>(), std::make_unique<OstrelIot::CertificateReader>("driver-modbus"));
    // Definitions and connections given before the start need no broker.
    bridge.tagDefinitionsUpdated(registerTags());
    bridge.setConnections({{"device",
                            {{"HostAddress", "127.0.0.1"},
                             {"PortNumber", device.port},
                             {"UnitId", 1},
                             {"SwapBytes", "0"},
                             {"SwapBytesInt8", "0"},
                             {"SwapWords", "0"},
                             {"Wago", "0"}}}});
    auto const startedAt = Clock::now();
    bridge.start();
    // Keeps the start-up out of the steady phase. The count is of elements handed over, not of
    // distinct tags, and the wait gives up after 30 s.
    while (buffer.count() < static_cast<std::size_t>(REGISTERS)) {
        if (Clock::now() - startedAt > 30s) throw std::runtime_error("the first values did not arrive");
        std::this_thread::sleep_for(10ms);
    }
    Polling polling;
    // Steady has to come first, because the device has no command to stop changing again.
    polling.steady = measure(driver, buffer);
    device.startChanging();
    // Gives the changes time to reach the driver; measure() discards the cycles of this second.
    std::this_thread::sleep_for(1s);
    polling.changing = measure(driver, buffer);
    // Read while the bridge and driver still exist, so their memory is included. The first figure
    // is the present size, the second the highest since the process started.
    polling.rss = OstrelIot::Testing::statusMegabytes("VmRSS:");
    polling.peak = OstrelIot::Testing::statusMegabytes("VmHWM:");
    return polling;
}

}  // namespace

int main() {
    // Fork before any thread exists.
    auto device = Device::start();
    spdlog::set_level(spdlog::level::warn);
    // Integer division rounded up: with 125 per read, 10,124 / 125 gives 80, while 10,001
    // registers would need 81.
    int const requests = (REGISTERS + Modbus::MAX_REGISTERS_PER_READ - 1) / Modbus::MAX_REGISTERS_PER_READ;

    // Round trips before and after the polling, so that the floor sees the
    // same machine load as the cycles.
    auto trips = roundTrips(device.port);
    // Taken after the first round trips, so what the plain client left allocated counts towards
    // the baseline and not the driver.
    double const rssBefore = OstrelIot::Testing::statusMegabytes("VmRSS:");
    auto const polling = poll(device);
    auto const after = roundTrips(device.port);
    trips.insert(trips.end(), after.begin(), after.end());
    double const trip = median(trips);
    // The requests of a cycle sent one after another with nothing in between: a round trip of 0.05
    // ms would give 4 ms.
    double const floor = requests * trip;
    device.stop();

    auto const& steady = polling.steady;
    auto const& changing = polling.changing;
    // Average time from cycle to cycle, pauses included: 100 cycles in 10 s give 100 ms, 80 give
    // 125 ms. A result above the poll interval means that cycles were late or left out. No cycles
    // give 0.
    auto period = [](Phase const& phase) {
        return phase.cycles.empty() ? 0.0
                                    : std::chrono::duration<double, std::milli>(PHASE).count() /
                                          static_cast<double>(phase.cycles.size());
    };
    fmt::print("{} holding registers as {} tags, {} requests per cycle, poll interval {} ms\n", REGISTERS, REGISTERS,
               requests, POLL_INTERVAL_MS);
    fmt::print("steady values: {} cycles; changing values: {} cycles, {} elements published\n", steady.cycles.size(),
               changing.cycles.size(), changing.elements);
    fmt::print("modbus_round_trip_125: {:.3f} ms\n", trip);
    fmt::print("modbus_cycle_floor: {:.2f} ms\n", floor);
    fmt::print("modbus_cycle_steady_median: {:.2f} ms\n", median(steady.cycles));
    fmt::print("modbus_cycle_steady_p95: {:.2f} ms\n", percentile(steady.cycles, 0.95));
    // A ratio of 1 would mean that the driver adds nothing to the bare requests; a 6 ms median
    // over a 4 ms floor prints 1.50.
    fmt::print("modbus_cycle_steady_vs_floor: {:.2f} x\n", median(steady.cycles) / floor);
    fmt::print("modbus_cycle_changing_median: {:.2f} ms\n", median(changing.cycles));
    fmt::print("modbus_cycle_changing_p95: {:.2f} ms\n", percentile(changing.cycles, 0.95));
    fmt::print("modbus_cycle_changing_vs_floor: {:.2f} x\n", median(changing.cycles) / floor);
    fmt::print("modbus_poll_period_steady: {:.1f} ms\n", period(steady));
    fmt::print("modbus_cpu_steady: {:.1f} %\n", steady.cpuPercent);
    fmt::print("modbus_cpu_changing: {:.1f} %\n", changing.cpuPercent);
    fmt::print("modbus_rss_before_driver: {:.1f} MB\n", rssBefore);
    fmt::print("modbus_rss: {:.1f} MB\n", polling.rss);
    fmt::print("modbus_rss_peak: {:.1f} MB\n", polling.peak);
    return 0;
}
