// The tag editor's live feed under load: 10,000 internal tags written
// through the tag service every 100 ms, 10 websocket clients on
// "/api/tags/live" without filter. The server side (tag cache, tag editor,
// broker) runs in this process; the clients are separate node processes
// (testing/tag-editor-webserver/live-bench-client.js).
#include "TagEditorBenchHost.hpp"
#include "ostrel/testing/BenchClients.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t TAG_COUNT = 10'000;
constexpr auto WRITE_PERIOD = 100ms;
// Both spans go to the client processes in milliseconds, as 3000 and 10000, and also time the
// server's CPU measurement below.
constexpr auto WARMUP = 3s;
constexpr auto MEASURE = 10s;

}  // namespace

int main(int argc, char** argv) {
    OstrelIot::limitHeapArenas();
    // The first argument replaces the default of 10 clients; text that is not a number ends the
    // program with an exception.
    std::size_t const CLIENTS = argc > 1 ? std::stoul(argv[1]) : 10;
    Bench::TagEditorBenchHost bench(SystemService::Testing::numericBenchTags(TAG_COUNT));
    auto const port = bench.port;

    std::atomic<bool> writing{true};
    // Each round raises the value by one and writes it to every tag, so no round repeats the
    // values of the one before.
    std::thread writer([&] {
        auto tags = bench.broker()->getTagService();
        auto next = std::chrono::steady_clock::now();
        double value = 0;
        while (writing) {
            value += 1;
            std::vector<WriteTagRequest> requests;
            requests.reserve(TAG_COUNT);
            for (std::size_t i = 0; i < TAG_COUNT; ++i)
                requests.push_back(WriteTagRequest{fmt::format("2_{}", i), value, 0, std::nullopt});
            tags->writeTags(requests);
            // The next round is set from the planned time, not from when the write ended, so the
            // period does not drift. After a late round the sleep returns at once until the writer
            // has caught up.
            next += WRITE_PERIOD;
            std::this_thread::sleep_until(next);
        }
    });

    auto const script = fs::path(OSTREL_SOURCE_DIR) / "testing" / "tag-editor-webserver" / "live-bench-client.js";
    OstrelIot::Testing::BenchClients clients(
        fmt::format("node '{}' {} {} {}", script.string(), port, std::chrono::milliseconds(WARMUP).count(),
                    std::chrono::milliseconds(MEASURE).count()),
        CLIENTS);
    // The extra 500 ms and the second taken off below put the CPU window from 3.5 s to 12.5 s
    // after the clients' launch, inside the span they are told to measure.
    std::this_thread::sleep_for(WARMUP + 500ms);
    // The name has 15 characters, the most Linux keeps of a thread's name.
    double const editorCpuStart = Testing::threadCpuSeconds("tag-editor-webs");
    auto const measureStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(MEASURE - 1s);
    // Divides by the time really passed, as a sleep may overrun: 4.5 CPU seconds over 9 s give 50
    // %.
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measureStart).count();
    double const editorCpu = (Testing::threadCpuSeconds("tag-editor-webs") - editorCpuStart) / seconds * 100;

    std::vector<double> rates;
    for (auto const& result : clients.results()) {
        rates.push_back(result.at("valuesPerSecond").get<double>());
        fmt::print("client: {:.0f} values/s, {} messages\n", rates.back(), result.at("messages").get<int>());
    }
    // Writing stops only after the clients' results are in, so the feed stays under load while
    // they measure.
    writing = false;
    writer.join();

    fmt::print("clients: {} of {}, tags: {}, write period: {} ms\n", rates.size(), CLIENTS, TAG_COUNT,
               std::chrono::milliseconds(WRITE_PERIOD).count());
    fmt::print("values_per_second_per_client_min: {:.0f} values/s\n",
               rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end()));
    fmt::print("server_cpu_tag_editor_thread: {:.1f} % of one core\n", editorCpu);
    // Fails when fewer clients gave a result than were asked for.
    return rates.size() == CLIENTS ? 0 : 1;
}
