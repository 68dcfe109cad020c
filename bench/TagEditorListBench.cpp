// The tag editor's list of every tag on a project near the element limit:
// fifteen numeric arrays of 65,536 elements (983,040 elements, below the
// default "maxTagElements" of 1,000,000). The tag cache and the editor run in
// this process; the clients are sockets of their own on loopback, each kept
// alive. Measured: the time of GET "/api/tags" and of its answer, and the
// answer time of GET "/api/drivers" asked every 20 ms meanwhile (a request
// that needs nothing but the editor's loop), against the same request alone.
#include "TagEditorBenchHost.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/testing/ProcessFigures.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::Bench;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr int ARRAYS = 15;
constexpr std::uint32_t ARRAY_SIZE = 65'536;
constexpr auto PROBE_PERIOD = 20ms;

using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
    OstrelIot::limitHeapArenas();
    auto definitions = SystemService::Testing::numericBenchTags(ARRAYS, "Large");
    for (auto& definition : definitions) definition.arraySize = ARRAY_SIZE;
    Bench::TagEditorBenchHost bench(definitions);
    auto const port = bench.port;

    TagEditorClient prober(port);
    // The probe alone, as the editor answers it when nothing else runs.
    std::vector<double> alone;
    for (int i = 0; i < 50; ++i) {
        auto const start = Clock::now();
        prober.send("GET", "/api/drivers");
        alone.push_back(milliseconds(Clock::now() - start));
    }
    std::sort(alone.begin(), alone.end());

    double const residentBefore = Testing::statusMegabytes("VmRSS:");
    std::atomic<bool> listing{true};
    std::vector<double> during;
    std::thread probing([&] {
        while (listing) {
            auto const start = Clock::now();
            prober.send("GET", "/api/drivers");
            if (listing) during.push_back(milliseconds(Clock::now() - start));
            std::this_thread::sleep_until(start + PROBE_PERIOD);
        }
    });
    TagEditorClient lister(port);
    auto const start = Clock::now();
    auto const body = lister.send("GET", "/api/tags");
    double const listTime = milliseconds(Clock::now() - start);
    listing = false;
    probing.join();
    double const residentPeak = Testing::statusMegabytes("VmHWM:");
    std::sort(during.begin(), during.end());

    fmt::print("elements: {}, answer: {} bytes, probes during the list: {}\n", ARRAYS * ARRAY_SIZE, body.size(),
               during.size());
    fmt::print("list_all_tags_time: {:.0f} ms\n", listTime);
    fmt::print("probe_alone_median: {:.2f} ms\n", alone[alone.size() / 2]);
    fmt::print("probe_during_list_max: {:.1f} ms\n", during.empty() ? listTime : during.back());
    fmt::print("probe_during_list_median: {:.1f} ms\n", during.empty() ? listTime : during[during.size() / 2]);
    fmt::print("resident_before_list: {:.0f} MB\n", residentBefore);
    fmt::print("resident_peak: {:.0f} MB\n", residentPeak);
    return body.size() > ARRAYS * ARRAY_SIZE ? 0 : 1;
}
