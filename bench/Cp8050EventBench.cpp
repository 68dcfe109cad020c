// 10,000 edge-data points, each changing every 100 ms as value events, into
// the tag store side of the Cp8050 driver (driver, change filter and bridge,
// with a counting stand-in for the message buffer). The server runs in a
// child process, so the CPU figures are the client side's alone.
#include "Cp8050Driver.hpp"

#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/driver/CertificateReader.hpp"
#include "ostrel/driver/DriverBase.hpp"
#include "ostrel/testing/EdgeDataTestServer.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using OstrelIot::Testing::EdgeDataTestServer;

namespace {

// Shared by both processes: the server numbers its points 1 to POINTS and names them p0 upwards,
// and the client's definitions ask for the same names.
constexpr std::uint32_t POINTS = 10'000;
constexpr auto EVENT_PERIOD = 100ms;
// At one round every 100 ms this spans about 100 rounds, or a million events.
constexpr auto PHASE = 10s;

// The server in a child process: declares the points, waits for the
// client, then changes every point every 100 ms until its pipe closes.
pid_t startServer(std::filesystem::path const& path, int& command) {
    // The pipe carries no data; its closing is the stop signal. The child keeps the read end, and
    // the caller gets the write end in "command" together with the child's pid, and has to close
    // the one and wait for the other.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    pid_t const pid = fork();
    if (pid == 0) {
        // The child's own copy of the write end has to go, or its read below would never see the
        // end of the pipe.
        close(pipeEnds[1]);
        EdgeDataTestServer server(path);
        std::vector<EdgeDataTestServer::Point> points;
        for (std::uint32_t i = 0; i < POINTS; ++i) {
            points.push_back({fmt::format("p{}", i), i + 1, 2, EdgeDataTestServer::READABLE, 0, 0, 0});
        }
        server.declare(points);
        std::atomic<bool> running{true};
        std::thread changer([&] {
            // _exit ends the whole child process, not just this thread, when no client connects
            // within a minute.
            if (!server.waitForClient(60s)) _exit(2);
            std::vector<EdgeDataTestServer::Event> events(POINTS);
            // Rounds are scheduled from this one starting point, so the time a push takes does not
            // stretch the period. After a late round the next sleep is shorter or returns at once,
            // until the schedule is caught up.
            auto next = Clock::now();
            for (std::uint64_t round = 1; running; ++round) {
                auto const now = std::chrono::system_clock::now().time_since_epoch();
                for (std::uint32_t i = 0; i < POINTS; ++i) {
                    // Adding the round makes each event differ from the point's previous one:
                    // index 5 sends 6 in round 1 and 7 in round 2. The events of a round share one
                    // time stamp.
                    events[i] = {i + 1, 2, round + i, 0,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()};
                }
                server.pushEvents(events);
                next += EVENT_PERIOD;
                std::this_thread::sleep_until(next);
            }
        });
        char byte;
        // Blocks until the write end is closed. That also happens when the parent process dies, so
        // the server does not outlive a failed run.
        while (read(pipeEnds[0], &byte, 1) == 1) {
        }
        // Has to come before the join. The changer looks at the flag once per round, so it may
        // take about one more period to finish.
        running = false;
        changer.join();
        // Leaves without unwinding into the parent's code: the child holds a copy of main's
        // temporary folder object, whose destructor must not run here.
        _exit(0);
    }
    close(pipeEnds[0]);
    command = pipeEnds[1];
    return pid;
}

// Takes the place of the message buffer behind the bridge: it adds up the elements it is handed
// and drops them. The count is locked because main polls it while the bridge is running.
class CountingBuffer : public OstrelIot::IMessageBuffer {
public:
    void addMessage(OstrelIot::TagUpdate update) override {
        std::lock_guard lock(mutex);
        elements += update.values.size();
    }
    void addUpdate(std::string const&, std::string const&, std::vector<OstrelIot::TagFieldValue>& values) override {
        {
            std::lock_guard lock(mutex);
            elements += values.size();
        }
        // Clearing comes after counting and hands the caller back an empty vector, whose storage
        // it can fill again.
        values.clear();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return elements;
    }

private:
    std::mutex mutex;
    std::size_t elements = 0;
};

class QuietLogger : public IDriverLogger {
public:
    void info(std::string const&) override {}
    void verbose(std::string const&) override {}
    // Goes to stderr, so that trouble in the driver is seen without mixing with the figures on
    // stdout.
    void warning(std::string const& text) override { fmt::print(stderr, "driver warning: {}\n", text); }
    void error(std::string const& text) override { fmt::print(stderr, "driver error: {}\n", text); }
};

// Reads this process's own entry, so the CPU time of the server in the child process is not in it.
double processCpuSeconds() { return OstrelIot::Testing::statCpuSeconds("/proc/self/stat"); }

}  // namespace

int main() {
    OstrelIot::Testing::TempDirectory folder;
    auto const path = folder / "edgedata";
    int command = -1;
    // Fork before any thread exists.
    pid_t const server = startServer(path, command);
    spdlog::set_level(spdlog::level::warn);
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(10ms);

    std::vector<OstrelIot::TagDefinition> definitions;
    for (std::uint32_t i = 0; i < POINTS; ++i) {
        OstrelIot::TagDefinition definition;
        definition.id = fmt::format("2_{}", i);
        definition.name = fmt::format("Point{}", i);
        definition.type = OstrelIot::TagType::Numeric;
        definition.ioType = OstrelIot::IOType::Input;
        definition.driver = "driver-cp8050";
        // The topic has to match a name the server declared, here p0 to p9999.
        definition.driverParameters = {{"Topic", fmt::format("p{}", i)}, {"Type", "1"}};
        definitions.push_back(std::move(definition));
    }
    auto ownedBuffer = std::make_unique<CountingBuffer>();
    // Taken before the pointer is moved into the bridge, which owns the buffer from then on. The
    // reference is good only while the bridge lives, so every count() stays inside the block
    // below.
    auto& buffer = *ownedBuffer;
    {
        OstrelIot::DriverBase bridge(
            OstrelIot::DriverName{"driver-cp8050"},
            OstrelIot::ConfigurationMap{{"PollInterval", OstrelIot::TagValue(1000.0)},
                                        {"SocketPath", OstrelIot::TagValue(path.string())}},
            std::make_unique<OstrelIot::DriverCp8050::Cp8050Driver>(std::make_shared<QuietLogger>()),
            std::move(ownedBuffer), nullptr, std::make_unique<OstrelIot::DirectoryHelper>(),
            std::make_unique<OstrelIot::FileHandling>(),
            std::make_unique<OstrelIot::CertificateReader>("driver-cp8050"));
        bridge.tagDefinitionsUpdated(definitions);
        bridge.start();
        auto const startedAt = Clock::now();
        // Waits for two values per point on average; the total does not prove that each point has
        // reported.
        while (buffer.count() < 2 * POINTS) {
            if (Clock::now() - startedAt > 60s) {
                throw std::runtime_error(
                    fmt::format("the first values did not arrive ({} of {})", buffer.count(), 2 * POINTS));
            }
            std::this_thread::sleep_for(10ms);
        }
        // One more second lets the work of starting up die down before the measurement.
        std::this_thread::sleep_for(1s);

        auto const valuesBefore = buffer.count();
        auto const cpuBefore = processCpuSeconds();
        auto const driverBefore = OstrelIot::Testing::threadCpuSeconds("driver-cp8050");
        auto const receiveBefore = OstrelIot::Testing::threadCpuSeconds("edgedata-recv");
        // Threads are found by name, so a renamed thread needs its new name here. Linux keeps at
        // most 15 characters of a thread name, and this one uses all 15.
        auto const bufferBefore = OstrelIot::Testing::threadCpuSeconds("driver-cp805-mb");
        auto const begin = Clock::now();
        std::this_thread::sleep_for(PHASE);
        // The measured time is used rather than PHASE, since a sleep can run over.
        double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        auto const values = buffer.count() - valuesBefore;
        // Percent of one core: 2.5 CPU seconds in 10 s give 25 %, and several busy threads can go
        // beyond 100 %. The thread figures below are parts of this one, not additions to it.
        double const cpu = 100.0 * (processCpuSeconds() - cpuBefore) / seconds;
        double const driverCpu =
            100.0 * (OstrelIot::Testing::threadCpuSeconds("driver-cp8050") - driverBefore) / seconds;
        double const receiveCpu =
            100.0 * (OstrelIot::Testing::threadCpuSeconds("edgedata-recv") - receiveBefore) / seconds;
        double const bufferCpu =
            100.0 * (OstrelIot::Testing::threadCpuSeconds("driver-cp805-mb") - bufferBefore) / seconds;
        double const rss = OstrelIot::Testing::statusMegabytes("VmRSS:");

        fmt::print("{} points, each changing every {} ms as a value event\n", POINTS, EVENT_PERIOD.count());
        fmt::print("cp8050_values_per_second: {:.0f} values/s\n", static_cast<double>(values) / seconds);
        // The nominal rate, 10,000 * 1000 / 100 = 100,000 values/s, to hold the received rate
        // against. It is worked out from the constants, not measured at the server.
        fmt::print("cp8050_offered_per_second: {:.0f} values/s\n", POINTS * 1000.0 / EVENT_PERIOD.count());
        fmt::print("cp8050_cpu_client_process: {:.1f} %\n", cpu);
        fmt::print("cp8050_cpu_driver_thread: {:.1f} %\n", driverCpu);
        fmt::print("cp8050_cpu_receive_thread: {:.1f} %\n", receiveCpu);
        fmt::print("cp8050_cpu_buffer_thread: {:.1f} %\n", bufferCpu);
        fmt::print("cp8050_rss: {:.1f} MB\n", rss);
    }
    // The bridge is gone by now, so the client disconnects before the server is told to stop.
    // Closing has to come before waitpid, which would otherwise wait for a child that is still
    // blocked on the pipe.
    close(command);
    waitpid(server, nullptr, 0);
    return 0;
}
