// The tag editor's list of every tag on a project near the element limit:
// fifteen numeric arrays of 65,536 elements (983,040 elements, below the
// default "maxTagElements" of 1,000,000). The tag cache and the editor run in
// this process; the clients are sockets of their own on loopback, each kept
// alive. Measured: the time of GET "/api/tags" and of its answer, and the
// answer time of GET "/api/drivers" asked every 20 ms meanwhile (a request
// that needs nothing but the editor's loop), against the same request alone.
// Then LISTERS clients ask for the list LISTS times each, all at once, while
// a tag is written every 20 ms and timed until the tag cache publishes it to
// another subscriber (what an operator's screen waits for on a push), and
// the resident memory is sampled every 10 ms.
#include "TagEditorBenchHost.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/ProcessFigures.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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
constexpr int LISTERS = 2;
constexpr int LISTS = 3;
// The internal tag written and watched, besides the arrays.
constexpr char const* PUSHED = "3_1";

using Clock = std::chrono::steady_clock;

// Another subscriber of the tag cache, as an operator server is: notes each
// value of PUSHED that a batch brings.
class PushWatch : public ServiceBase, public ITagUpdatedHandler {
public:
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return true; }
    std::string serviceName() const override { return "push-watch"; }
    std::string moduleName() const override { return "Bench"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }

    void tagsUpdated(TagUpdateBatch const& updates) override {
        for (auto const& update : *updates) {
            if (update.id != PUSHED || update.values.empty()) continue;
            auto const* value = std::get_if<double>(&update.values.front().value.value);
            if (value == nullptr) continue;
            std::lock_guard lock(mutex);
            seen = *value;
            changed.notify_all();
        }
    }
    bool waitFor(double value, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return seen >= value; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    double seen = 0;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace

int main() {
    OstrelIot::limitHeapArenas();
    auto definitions = SystemService::Testing::numericBenchTags(ARRAYS, "Large");
    for (auto& definition : definitions) definition.arraySize = ARRAY_SIZE;
    TagDefinition pushed;
    pushed.id = PUSHED;
    pushed.name = "Pushed";
    pushed.type = TagType::Numeric;
    pushed.driver = "Merker";
    pushed.defaultValue = 0.0;
    definitions.push_back(pushed);
    auto const watch = std::make_shared<PushWatch>();
    Bench::TagEditorBenchHost bench(definitions, {watch});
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

    // Several lists at once, and the pushes meanwhile.
    Testing::PeakSampler resident(10ms, [] { return Testing::statusMegabytes("VmRSS:"); });
    double const residentBeforeLists = resident.start();
    std::atomic<bool> running{true};
    std::vector<double> pushes;
    std::thread pusher([&] {
        auto const tags = bench.broker()->getTagService();
        for (int i = 1; running; ++i) {
            auto const sent = Clock::now();
            tags->writeTag(PUSHED, TagValue(static_cast<double>(i)), 0, std::nullopt);
            bool const shown = watch->waitFor(i, 30s);
            pushes.push_back(shown ? milliseconds(Clock::now() - sent) : 30'000.0);
            std::this_thread::sleep_until(sent + PROBE_PERIOD);
        }
    });
    std::vector<std::thread> listers;
    std::atomic<std::size_t> listed{0};
    for (int l = 0; l < LISTERS; ++l) {
        listers.emplace_back([&] {
            TagEditorClient client(port);
            for (int i = 0; i < LISTS; ++i) {
                if (client.send("GET", "/api/tags").size() > ARRAYS * ARRAY_SIZE) ++listed;
            }
        });
    }
    for (auto& lister : listers) lister.join();
    running = false;
    pusher.join();
    resident.stop();
    double const residentAfterLists = Testing::statusMegabytes("VmRSS:");

    fmt::print("elements: {}, answer: {} bytes, probes during the list: {}\n", ARRAYS * ARRAY_SIZE, body.size(),
               during.size());
    fmt::print("list_all_tags_time: {:.0f} ms\n", listTime);
    fmt::print("probe_alone_median: {:.2f} ms\n", alone[alone.size() / 2]);
    fmt::print("probe_during_list_max: {:.1f} ms\n", during.empty() ? listTime : during.back());
    fmt::print("probe_during_list_median: {:.1f} ms\n", during.empty() ? listTime : during[during.size() / 2]);
    fmt::print("resident_before_list: {:.0f} MB\n", residentBefore);
    fmt::print("resident_peak: {:.0f} MB\n", residentPeak);
    fmt::print("lists_answered_whole: {} count\n", listed.load());
    fmt::print("pushes_during_lists: {} count\n", pushes.size());
    fmt::print("push_during_lists_median: {:.1f} ms\n", percentile(pushes, 0.5));
    fmt::print("push_during_lists_p99: {:.1f} ms\n", percentile(pushes, 0.99));
    fmt::print("push_during_lists_max: {:.1f} ms\n", percentile(pushes, 1.0));
    fmt::print("resident_before_lists: {:.0f} MB\n", residentBeforeLists);
    fmt::print("resident_most_during_lists: {:.0f} MB\n", resident.highest());
    fmt::print("resident_after_lists: {:.0f} MB\n", residentAfterLists);
    return body.size() > ARRAYS * ARRAY_SIZE ? 0 : 1;
}
