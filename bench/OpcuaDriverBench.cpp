// The "driver-opcua" service inside the program's own host, subscribed to
// 10,000 variables of node-opcua test servers that all change every
// 500 ms. Prints how many value changes per second reach the tag store and
// the CPU of the service's threads (the driver thread and its message
// buffer), of the whole host, and of the servers (processes of their own).
//
//   bench-opcua-driver [seconds] [servers]
//
// The variables are spread over "servers" servers (default 4), one
// connection each: a single node-opcua process samples 10,000 items every
// 250 ms on one core and falls behind the changes, so that with one server
// the figure is the server's, not the driver's.
//
// The tag store is looked at every 100 ms: every tag whose value differs
// from the last look counts one value (a variable changes every 500 ms, so
// no two values of one tag fall between two looks). The looks cost the
// host's CPU, not the service's.
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"
#include "ostrel/testing/ProcessFigures.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>
#include <thread>

using namespace OstrelIot;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

constexpr int ITEMS = 10000;

json tag(int i, int servers) {
    json entry{{"Type", "Numeric"},
               {"FileIndex", i + 1},
               {"UniqueId", 10000 + i},
               {"Name", "Changing" + std::to_string(i)},
               {"FieldSize", 1},
               {"IOType", "Input"},
               {"Global", true},
               {"Driver", {{"ID", "00000000-0000-0000-0022-000000000210"}}},
               {"ParamValueName0", "Server"},
               {"ParamValue0", "Plant" + std::to_string(i % servers)},
               {"ParamValueName1", "Identifier"},
               {"ParamValue1", "s:Changing." + std::to_string(i / servers) + ";urn:ostrel:test"},
               {"NumericValues",
                {{"DefaultValue", 0},
                 {"MinIntern", 0},
                 {"MaxIntern", 1e9},
                 {"MinExtern", 0},
                 {"MaxExtern", 1e9},
                 {"DecimalCount", 0}}}};
    for (int p = 2; p < 5; ++p) {
        entry["ParamValueName" + std::to_string(p)] = "";
        entry["ParamValue" + std::to_string(p)] = "";
    }
    return entry;
}

// Tag id → value of every tag that shows a good value.
std::map<std::string, double> snapshot(SystemService::Host const& host) {
    std::map<std::string, double> values;
    for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
        if (!tag.values.empty() && tag.values[0].state == TagState::OK && tag.values[0].value.isNumber()) {
            values[tag.id] = tag.values[0].value.get<double>();
        }
    }
    return values;
}

double serviceCpu() { return Testing::threadCpuSeconds("driver-opcua") + Testing::threadCpuSeconds("driver-opcua-mb"); }

}  // namespace

int main(int argc, char** argv) {
    int const seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 20;
    int const serverCount = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 16) : 4;
    spdlog::set_level(spdlog::level::warn);
    std::vector<std::unique_ptr<Testing::OpcUaTestServer>> servers;
    json connections = json::array();
    for (int s = 0; s < serverCount; ++s) {
        int const items = ITEMS / serverCount + (s < ITEMS % serverCount ? 1 : 0);
        servers.push_back(
            std::make_unique<Testing::OpcUaTestServer>(std::vector<std::string>{"--changing", std::to_string(items)}));
        connections.push_back({{"name", "Plant" + std::to_string(s)},
                               {"parameters", {{"url", servers.back()->url()}, {"readAccess", "true"}}}});
    }
    auto const serversCpu = [&] {
        std::vector<double> cpu;
        for (auto const& server : servers) {
            cpu.push_back(Testing::statCpuSeconds("/proc/" + std::to_string(server->pid()) + "/stat"));
        }
        return cpu;
    };
    SystemService::Testing::HostFolders folders;
    json tags = json::array();
    for (int i = 0; i < ITEMS; ++i) tags.push_back(tag(i, serverCount));
    folders.writeJson(folders.project() / "Tags.json", {{"Tags", tags}});
    folders.writeJson(folders.project() / "driver-opcua" / "configuration.json",
                      {{"serviceParameter", {{"connections", connections}}}});
    auto host = SystemService::composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });

    auto const ready = Clock::now() + std::chrono::seconds(120);
    while (snapshot(host).size() < ITEMS) {
        if (Clock::now() > ready) {
            std::fprintf(stderr, "the tags did not all show a value within 120 s\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto previous = snapshot(host);
    auto const first = previous;
    double const cpuBefore = serviceCpu();
    double const hostCpuBefore = Testing::statCpuSeconds("/proc/self/stat");
    auto const serversCpuBefore = serversCpu();
    auto const start = Clock::now();
    auto const end = start + std::chrono::seconds(seconds);
    double changes = 0;
    for (auto next = start + std::chrono::milliseconds(100); next < end; next += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_until(next);
        auto current = snapshot(host);
        for (auto const& [id, value] : current) {
            if (auto const earlier = previous.find(id); earlier != previous.end() && earlier->second != value)
                ++changes;
        }
        previous = std::move(current);
    }
    double const cpu = serviceCpu() - cpuBefore;
    double const hostCpu = Testing::statCpuSeconds("/proc/self/stat") - hostCpuBefore;
    auto const serversCpuAfter = serversCpu();
    double const elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // A variable holds its server's tick count plus its own number: how far
    // it moved is how many changes its server made meanwhile, whether they
    // all arrived or not (a loaded server ticks less often than every 500 ms).
    double offered = 0;
    for (auto const& [id, value] : previous) {
        if (auto const before = first.find(id); before != first.end()) offered += value - before->second;
    }
    host.systemService->stop();
    running.wait();
    for (auto const& server : servers) server->stop();
    // The servers change 20,000 values a second: that is the most there is.
    std::printf("opcua-driver-10000-subscribed-values: %.0f values/s\n", changes / elapsed);
    std::printf("opcua-driver-values-changed-by-the-servers: %.0f values/s\n", offered / elapsed);
    std::printf("opcua-driver-service-cpu: %.2f %% of one core\n", 100.0 * cpu / elapsed);
    std::printf("opcua-driver-host-cpu-with-looks: %.2f %% of one core\n", 100.0 * hostCpu / elapsed);
    double busiest = 0;
    for (std::size_t s = 0; s < servers.size(); ++s) {
        busiest = std::max(busiest, serversCpuAfter[s] - serversCpuBefore[s]);
    }
    std::printf("opcua-driver-servers: %zu\n", servers.size());
    std::printf("opcua-driver-busiest-server-cpu: %.2f %% of one core\n", 100.0 * busiest / elapsed);
    return 0;
}
