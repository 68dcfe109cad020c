// A Modbus TCP device that trickles every reply a byte at a time (0.4 s
// apart: each byte within libmodbus's time-out between bytes, the whole
// reply far beyond the connection's response time-out) beside a healthy
// one on the same driver:
// - the healthy connection's longest gap between two of its reads, against
//   its poll period (target: at most the period plus 100 ms);
// - the driver's stop while the trickling device is being read;
// - the ostrel-iot program's stop (SIGTERM to exit) while its Modbus
//   connections are on a trickling device (target: at most 5 s).
// Arguments: the seconds of the driver phase (default 10).
#include "ostrel/testing/ModbusTestServer.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ModbusDriver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace Modbus = OstrelIot::DriverModbus;
using OstrelIot::Testing::ModbusTestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int POLL_INTERVAL_MS = 250;
constexpr auto TRICKLE_PAUSE = 400ms;

class QuietLogger : public IDriverLogger {
public:
    void info(std::string const&) override {}
    void verbose(std::string const&) override {}
    void warning(std::string const&) override {}
    void error(std::string const&) override {}
};

DriverParameters tcpConnection(int port) {
    return {{"HostAddress", "127.0.0.1"},
            {"PortNumber", std::to_string(port)},
            {"UnitId", "1"},
            {"SwapBytes", "0"},
            {"SwapBytesInt8", "0"},
            {"SwapWords", "0"},
            {"Wago", "0"}};
}

DriverTagDefinition numericTag(std::string id, std::string connection, int arraySize) {
    DriverTagDefinition definition;
    definition.id = std::move(id);
    definition.type = TagType::Numeric;
    definition.ioType = IOType::Input;
    definition.arraySize = arraySize;
    definition.parameters = {
        {"Connection", std::move(connection)}, {"Address", "0"}, {"Modbus Objekt", "3"}, {"Datentype", "5"}};
    return definition;
}

// The longest time without a read that a device answered, between the
// given times: a device read once or not at all shows the whole span.
double longestGapMs(ModbusTestServer const& device, Clock::time_point from, Clock::time_point to) {
    std::vector<Clock::time_point> reads{from};
    for (auto const& request : device.requests()) {
        if (request.function == 0x03 && request.at >= from && request.at <= to) reads.push_back(request.at);
    }
    reads.push_back(to);
    double longest = 0;
    for (std::size_t i = 1; i < reads.size(); ++i) {
        longest = std::max(longest, std::chrono::duration<double, std::milli>(reads[i] - reads[i - 1]).count());
    }
    return longest;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    auto const phase = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 10);

    // The driver in this process, with both devices.
    auto healthy = ModbusTestServer::tcp();
    auto trickling = ModbusTestServer::tcp();
    trickling->trickleReplies(TRICKLE_PAUSE);
    double driverStopMs = 0;
    double healthyGapMs = 0;
    {
        Modbus::ModbusDriver driver(std::make_shared<QuietLogger>());
        driver.setParameters({{"PollInterval", std::to_string(POLL_INTERVAL_MS)}});
        driver.setTagUpdatedListener([](TagUpdatedMessage) {});
        driver.start();
        driver.addTagDefinitions(std::vector{numericTag("healthy", "healthy", 1), numericTag("slow", "slow", 10)});
        driver.registerTagDefinitions({"healthy", "slow"});
        driver.addConnections(
            {{"healthy", tcpConnection(healthy->port())}, {"slow", tcpConnection(trickling->port())}});
        // The first second is the start: connects and planning.
        std::this_thread::sleep_for(1s);
        auto const measured = Clock::now();
        std::this_thread::sleep_for(phase);
        auto const measuredEnd = Clock::now();
        OstrelIot::Testing::eventually([&] { return trickling->trickling(); }, 10s);
        auto const stopping = Clock::now();
        driver.stop();
        driverStopMs = since(stopping);
        healthyGapMs = longestGapMs(*healthy, measured, measuredEnd);
    }
    fmt::print("driver phase: {} s, poll period {} ms, the trickling device answered {} reads\n", phase.count(),
               POLL_INTERVAL_MS, trickling->requests().size());

    // The program, its example project's Modbus connections on a trickling device.
    double programStopMs = -1;
    std::optional<int> exitCode;
    {
        OstrelIot::Testing::Program::Installation installation;
        auto device = ModbusTestServer::tcp();
        device->trickleReplies(TRICKLE_PAUSE);
        OstrelIot::Testing::pointExampleModbusConnectionsAt(installation.projects / "ExamplePlant", device->port());
        auto program = installation.start();
        if (!OstrelIot::Testing::eventually([&] { return device->trickling(); }, 180s)) {
            fmt::print("the program did not read the device; its output ends with:\n{}\n", program->logTail(40));
            return 1;
        }
        auto const stopping = Clock::now();
        exitCode = program->stop(60s);
        programStopMs = since(stopping);
        if (!exitCode) fmt::print("the program still ran 60 s after SIGTERM\n");
    }
    fmt::print("program exit code after SIGTERM: {}\n", exitCode ? std::to_string(*exitCode) : "none");

    fmt::print("healthy_poll_period: {} ms\n", POLL_INTERVAL_MS);
    fmt::print("healthy_longest_poll_gap_beside_trickling_device: {:.0f} ms\n", healthyGapMs);
    fmt::print("driver_stop_with_trickling_device: {:.0f} ms\n", driverStopMs);
    fmt::print("program_stop_with_trickling_device: {:.0f} ms\n", programStopMs);
    return exitCode ? 0 : 1;
}
