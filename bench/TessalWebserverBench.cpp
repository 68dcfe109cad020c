// The operator web server's push under load: 10,000 internal tags written
// through the tag service every 100 ms (each value the time of its write),
// 10 websocket clients each registered to all of them. The server side (tag
// cache, operator web server, broker) runs in this process; the clients are
// separate node processes (testing/tessal-webserver/bench-client.js).
#include "ostrel/testing/BenchClients.hpp"
#include "ostrel/testing/BenchHost.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tessal-webserver/Service.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Starts a tag cache and a web server behind one broker, gives them the tag definitions, and lets
// a writer thread feed the tag service while client processes receive the pushes. The main thread
// sleeps through the warm-up, reads the CPU counters at both ends of a window, and then collects
// what the clients measured. The web server must have started before its port can be handed to the
// clients, and the writer must have ended before the services stop.
constexpr std::size_t TAG_COUNT = 10'000;
// Ten rounds a second of 10,000 tags make 100,000 values per second, the rate to compare each
// client's figure with.
constexpr auto WRITE_PERIOD = 100ms;
constexpr auto WARMUP = 3s;
constexpr auto MEASURE = 10s;

// Wall-clock time, because the stamp leaves this process inside the tag value; a steady clock's
// start point need not mean anything to another process.
double nowMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Takes a copy, so the caller's order stays as it was. For an even count it gives the upper of the
// two middle values: with 10 clients, index 5, the sixth smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does, so that memory figures are the program's.
    OstrelIot::limitHeapArenas();
    // The number of clients may be given, to tell the server's share of the memory.
    std::size_t const CLIENTS = argc > 1 ? std::stoul(argv[1]) : 10;
    SystemService::Testing::BenchHost bench;
    auto cache = TagCache::Service::create();
    auto web = TessalWebserver::Service::create();
    bench.startBroker({cache, web});
    cache->start({});
    web->start({{"httpPort", 0}});
    // Port 0 leaves the choice of a free port to the system, so the real number is read back after
    // the start.
    auto const port = static_cast<TessalWebserver::Service&>(*web).getHttpPort();
    bench.broker()->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
        SystemService::Testing::numericBenchTags(TAG_COUNT));
    bench.broker()->getTagCacheService()->readAll(std::nullopt);
    double const rssBefore = Testing::statusMegabytes("VmRSS:");

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        auto tags = bench.broker()->getTagService();
        auto next = std::chrono::steady_clock::now();
        while (writing) {
            // One stamp serves the whole round and is taken before the requests are built, so
            // building and writing them count towards the value's age.
            double const stamp = nowMs();
            std::vector<WriteTagRequest> requests;
            requests.reserve(TAG_COUNT);
            for (std::size_t i = 0; i < TAG_COUNT; ++i) {
                requests.push_back(WriteTagRequest{fmt::format("2_{}", i), stamp, 0, std::nullopt});
            }
            tags->writeTags(requests);
            // The deadline advances by a fixed step, not from the current time, so a slow round
            // does not lower the average rate. If the first write lasts 130 ms, the second starts
            // at once; if that one takes 40 ms, the thread sleeps from 170 to 200 ms and is back
            // on schedule.
            next += WRITE_PERIOD;
            std::this_thread::sleep_until(next);
        }
    });

    auto const script = fs::path(OSTREL_SOURCE_DIR) / "testing" / "tessal-webserver" / "bench-client.js";
    OstrelIot::Testing::BenchClients clients(
        fmt::format("node '{}' {} {} {} {}", script.string(), port, TAG_COUNT,
                    std::chrono::milliseconds(WARMUP).count(), std::chrono::milliseconds(MEASURE).count()),
        CLIENTS);
    // The CPU window runs from about 3.5 s to 12.5 s after the launch. The clients are given 3 s
    // and 10 s, so half a second is left at each end for their start-up and for the edges of their
    // own window.
    std::this_thread::sleep_for(WARMUP + 500ms);
    // Linux keeps 15 characters of a thread name, which is why this one ends early.
    double const webCpuStart = Testing::threadCpuSeconds("tessal-webserve");
    double const cacheCpuStart = Testing::threadCpuSeconds("tag-cache");
    double const processCpuStart = Testing::statCpuSeconds("/proc/self/stat");
    auto const measureStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(MEASURE - 1s);
    // The time that really passed, since a sleep may overrun. A thread that used 4.5 CPU seconds
    // in 9 s shows as 50 %; the whole process can pass 100 %.
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measureStart).count();
    double const webCpu = (Testing::threadCpuSeconds("tessal-webserve") - webCpuStart) / seconds * 100;
    double const cacheCpu = (Testing::threadCpuSeconds("tag-cache") - cacheCpuStart) / seconds * 100;
    double const processCpu = (Testing::statCpuSeconds("/proc/self/stat") - processCpuStart) / seconds * 100;
    double const rss = Testing::statusMegabytes("VmRSS:");

    std::vector<double> rates, p50s, p99s;
    for (auto const& result : clients.results()) {
        rates.push_back(result.at("valuesPerSecond").get<double>());
        p50s.push_back(result.at("ageP50Ms").get<double>());
        p99s.push_back(result.at("ageP99Ms").get<double>());
        fmt::print("client: {:.0f} values/s, age p50 {} ms, p99 {} ms, {} messages\n", rates.back(), p50s.back(),
                   p99s.back(), result.at("messages").get<int>());
    }
    // The load goes on until the results are in, as the clients may still be measuring when the
    // CPU window closes. Joining the writer first keeps it from calling through the broker into
    // stopped services.
    writing = false;
    writer.join();
    web->stop();
    cache->stop();

    fmt::print("clients: {} of {}, tags: {}, write period: {} ms\n", rates.size(), CLIENTS, TAG_COUNT,
               std::chrono::milliseconds(WRITE_PERIOD).count());
    // Without results there is no smallest element to dereference, so the figure is 0.
    fmt::print("values_per_second_per_client_min: {:.0f} values/s\n",
               rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end()));
    fmt::print("values_per_second_per_client_median: {:.0f} values/s\n", median(rates));
    fmt::print("value_age_p50_median_of_clients: {:.0f} ms\n", median(p50s));
    fmt::print("value_age_p99_worst_client: {:.0f} ms\n",
               p99s.empty() ? 0 : *std::max_element(p99s.begin(), p99s.end()));
    fmt::print("server_cpu_web_thread: {:.1f} % of one core\n", webCpu);
    fmt::print("server_cpu_tag_cache_thread: {:.1f} % of one core\n", cacheCpu);
    fmt::print("server_cpu_process_with_writer: {:.1f} % of one core\n", processCpu);
    fmt::print("server_rss_before_clients: {:.1f} MB\n", rssBefore);
    fmt::print("server_rss: {:.1f} MB\n", rss);
    // A client without a result makes the run fail, although the figures of the others are still
    // printed.
    return rates.size() == CLIENTS ? 0 : 1;
}
