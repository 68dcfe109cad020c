// The alert notifier in the host under load: 10,000 alert definitions on
// 10,000 internal tags, a tag batch that flips 1,000 of their trigger inputs
// every 100 ms (as a driver publishes it; every flip raises or ends an
// alert), and 10 operator sessions with an open alert grid. The server side
// (broker, tag cache, alert notifier, operator web server) runs in this
// process; the sessions are node processes
// (testing/tessal-webserver/bench-alert-client.js) that time each
// "dataChanged" row against the batch that raised or ended its alert.
// "bench-alert-host flood": 20,000 "Comment" definitions on one tag, which a
// client toggles 15 times, 1.5 s apart, leaving it high: how long the
// notifier's loop keeps a query of its settings waiting meanwhile, how long
// its stop takes right after, what the flood adds to the process's resident
// memory, and what the next start adds (the waiting alerts read back, an
// alert of every definition raised again by the replay).
// "bench-alert-host start": the same 20,000 definitions taken by a notifier
// on an empty log with no alert active, and again after each raised an
// alert that went and waits for its comment: what each start adds to the
// process's resident memory at its peak and keeps, and how long it takes
// until the notifier answers.
#include "ostrel/testing/BenchClients.hpp"
#include "ostrel/testing/BenchHost.hpp"
#include "ostrel/alert-notifier/Service.hpp"
#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/tag-cache/Service.hpp"
#include "ostrel/tessal-webserver/Service.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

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

constexpr std::size_t DEFINITIONS = 10'000;
constexpr std::size_t FLIPS = 1'000;
constexpr auto PERIOD = 100ms;
constexpr auto WARMUP = 4s;
constexpr auto MEASURE = 10s;

// One high-level alarm per tag; its text shows the level.
std::vector<AlertDefinition> alertDefinitions() {
    std::vector<AlertDefinition> result;
    for (std::size_t i = 0; i < DEFINITIONS; ++i) {
        AlertDefinition d;
        d.number = i + 1;
        d.runtimeId = fmt::format("r{}", i);
        d.triggerType = 7;
        d.triggerParameters = {TriggerParameter{fmt::format("2_{}_0", i), TagValue{}, 0},
                               TriggerParameter{"", TagValue(0.5), 1}};
        d.texts = {{0, fmt::format("Level {} high: %NLevel{}%", i, i)}};
        d.groups = {"Plant", "Line", "", ""};
        result.push_back(std::move(d));
    }
    return result;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

fs::path findDatabase(fs::path const& root) {
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == "alert-logger.db") return entry.path();
    }
    return {};
}

std::vector<AlertDefinition> makeDefinitions() {
    constexpr std::size_t FLOOD_DEFINITIONS = 20'000;
    std::vector<AlertDefinition> definitions;
    std::string const text(300, 'x');
    for (std::size_t i = 0; i < FLOOD_DEFINITIONS; ++i) {
        AlertDefinition d;
        d.number = 5000 + i;
        d.runtimeId = fmt::format("r{}", i);
        d.activeState = ActiveType::Comment;
        d.messageBox = false;
        d.triggerType = 7;
        d.triggerParameters = {TriggerParameter{"2_0_0", TagValue{}, 0}, TriggerParameter{"", TagValue(0.0), 1}};
        d.texts = {{0, text}, {1031, text}, {1033, text}};
        d.groups = {"G", "", "", ""};
        definitions.push_back(std::move(d));
    }
    return definitions;
}

// A tag cache and the alert notifier on a broker of their own, with the
// one tag the definitions of makeDefinitions() watch.
struct AlertHost {
    AlertHost() {
        bench.startBroker({cache, alerts});
        cache->start({});
        alerts->start(alerts->defaultConfig());
        bench.broker()->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
            SystemService::Testing::numericBenchTags(1, "Quantity"));
    }
    SystemService::Testing::BenchHost bench;
    std::shared_ptr<IService> cache = TagCache::Service::create();
    std::shared_ptr<IService> alerts = AlertNotifier::Service::create();
    IAlertService& alertService = dynamic_cast<IAlertService&>(*alerts);
};

void setQuantity(SystemService::Testing::BenchHost& bench, double value) {
    auto batch = std::make_shared<std::vector<TagUpdate>>();
    batch->push_back(TagUpdate{"2_0",
                               "Quantity0",
                               std::nullopt,
                               {TagFieldValue{0, value, TimePoint{std::chrono::milliseconds(nowMs())}, TagState::OK}}});
    bench.broker()->getTagUpdatedHandler()->tagsUpdated(std::move(batch));
}

int flood() {
    constexpr int TOGGLES = 15;
    spdlog::set_level(spdlog::level::err);
    AlertHost host;
    auto& [bench, cache, alerts, alertService] = host;
    double const rssEmpty = Testing::statusMegabytes("VmRSS:");
    Testing::resetResidentPeak();
    alertService.setAlertDefinitions(makeDefinitions());
    alertService.getActiveAlarms();
    double const firstStartPeak = Testing::statusMegabytes("VmHWM:") - rssEmpty;
    double const rssBefore = Testing::statusMegabytes("VmRSS:");
    Testing::resetResidentPeak();
    std::atomic<bool> probing{true};
    double longestQueryMs = 0;
    std::thread probe([&] {
        while (probing) {
            auto const start = std::chrono::steady_clock::now();
            auto const configuration = alerts->currentConfig();
            longestQueryMs =
                std::max(longestQueryMs,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int toggle = 0; toggle < TOGGLES; ++toggle) {
        setQuantity(bench, toggle % 2 == 0 ? 5.0 : 0.0);
        std::this_thread::sleep_for(1500ms);
    }
    // Stopped at once, whatever the loop still has to do; the probe's last
    // query ends with the loop.
    probing = false;
    auto const stopStart = std::chrono::steady_clock::now();
    alerts->stop();
    double const stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
    probe.join();
    double const floodPeak = Testing::statusMegabytes("VmHWM:") - rssBefore;
    double const rssStopped = Testing::statusMegabytes("VmRSS:");
    // The next start: the alerts that wait are read back, the tag's value
    // is replayed (left high: every definition raises an alert again).
    Testing::resetResidentPeak();
    alerts->start(alerts->defaultConfig());
    alertService.setAlertDefinitions(makeDefinitions());
    std::size_t current = 0;
    for (std::size_t seen = 1; seen != current;) {
        seen = current;
        std::this_thread::sleep_for(1s);
        current = alertService.getAllCurrentAlarms().size();
    }
    double const rssStarted = Testing::statusMegabytes("VmHWM:");
    alerts->stop();
    cache->stop();
    fmt::print("flood_longest_query_during_toggles: {:.0f} ms\n", longestQueryMs);
    fmt::print("flood_stop_after_toggles: {:.2f} s\n", stopSeconds);
    fmt::print("flood_first_start_peak_rss_added: {:.1f} MB\n", firstStartPeak);
    fmt::print("flood_peak_rss_added: {:.1f} MB\n", floodPeak);
    fmt::print("flood_rss_added_after_stop: {:.1f} MB\n", rssStopped - rssBefore);
    fmt::print("flood_next_start_peak_rss_added: {:.1f} MB\n", rssStarted - rssStopped);
    return 0;
}

// The current alerts once the predicate holds for them, asked every 200 ms.
template <class Done>
std::vector<Alert> waitForAlerts(IAlertService& alertService, Done const& done) {
    for (;;) {
        auto alerts = alertService.getAllCurrentAlarms();
        if (done(alerts)) return alerts;
        std::this_thread::sleep_for(200ms);
    }
}

int start() {
    spdlog::set_level(spdlog::level::err);
    AlertHost host;
    auto& [bench, cache, alerts, alertService] = host;
    alertService.getActiveAlarms();
    struct Figures {
        double listMb = 0;
        double peakMb = 0;
        double keptMb = 0;
        double seconds = 0;
    };
    // The caller's list is the project loader's: made before and let go
    // after, counted in the peak as the loader's own is.
    auto const measure = [&] {
        Figures figures;
        double const before = Testing::statusMegabytes("VmRSS:");
        auto definitions = makeDefinitions();
        figures.listMb = Testing::statusMegabytes("VmRSS:") - before;
        Testing::resetResidentPeak();
        auto const begin = std::chrono::steady_clock::now();
        alertService.setAlertDefinitions(definitions);
        alertService.getActiveAlarms();  // waits until the definitions are taken
        figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        figures.peakMb = Testing::statusMegabytes("VmHWM:") - before;
        definitions = {};
        figures.keptMb = Testing::statusMegabytes("VmRSS:") - before;
        return figures;
    };
    auto const first = measure();
    // Every definition raises an alert and it goes: 20,000 alerts wait for
    // their comment, within the bounds of waiting alerts.
    setQuantity(bench, 5.0);
    waitForAlerts(alertService, [](auto const& current) { return current.size() == 20'000; });
    setQuantity(bench, 0.0);
    auto const waiting = waitForAlerts(alertService, [](auto const& current) {
        return std::all_of(current.begin(), current.end(), [](Alert const& alert) { return alert.goneTime; });
    });
    alerts->stop();
    alerts->start(alerts->defaultConfig());
    auto const next = measure();
    auto const readBack = alertService.getAllCurrentAlarms().size();
    alerts->stop();
    cache->stop();
    fmt::print("waiting alerts: {} before the second start, {} read back\n", waiting.size(), readBack);
    fmt::print("start_caller_list_rss: {:.1f} MB\n", first.listMb);
    fmt::print("start_first_peak_rss_added: {:.1f} MB\n", first.peakMb);
    fmt::print("start_first_rss_kept: {:.1f} MB\n", first.keptMb);
    fmt::print("start_first_seconds: {:.2f} s\n", first.seconds);
    fmt::print("start_waiting_peak_rss_added: {:.1f} MB\n", next.peakMb);
    fmt::print("start_waiting_rss_kept: {:.1f} MB\n", next.keptMb);
    fmt::print("start_waiting_seconds: {:.2f} s\n", next.seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    OstrelIot::limitHeapArenas();
    if (argc > 1 && std::string(argv[1]) == "flood") return flood();
    if (argc > 1 && std::string(argv[1]) == "start") return start();
    // The number of sessions may be given, to tell their share of the delay.
    std::size_t const CLIENTS = argc > 1 ? std::stoul(argv[1]) : 10;
    spdlog::set_level(spdlog::level::warn);
    SystemService::Testing::BenchHost bench;
    auto cache = TagCache::Service::create();
    auto alerts = AlertNotifier::Service::create();
    auto web = TessalWebserver::Service::create();
    bench.startBroker({cache, alerts, web});
    cache->start({});
    alerts->start(alerts->defaultConfig());
    // One "dataChanged" per changed row and session: 10,000 a second for
    // each session here, more than the default queue of a websocket holds
    // while the client reads the previous ones.
    web->start({{"httpPort", 0}, {"maxPendingMessages", 100'000}});
    auto const port = static_cast<TessalWebserver::Service&>(*web).getHttpPort();
    bench.broker()->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(
        SystemService::Testing::numericBenchTags(DEFINITIONS, "Level"));
    bench.broker()->getTagCacheService()->readAll(std::nullopt);
    auto& alertService = dynamic_cast<IAlertService&>(*alerts);
    auto const definitionsStart = std::chrono::steady_clock::now();
    alertService.setAlertDefinitions(alertDefinitions());
    alertService.getActiveAlarms();  // waits until the definitions are taken
    double const definitionsSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - definitionsStart).count();

    // Batch n flips block n % 10 of the tags: up for ten batches, then down.
    std::atomic<bool> writing{true};
    std::atomic<std::size_t> published{0};
    std::vector<double> publishMs;
    std::thread writer([&] {
        auto const handler = bench.broker()->getTagUpdatedHandler();
        auto next = std::chrono::steady_clock::now();
        for (std::size_t n = 0; writing; ++n) {
            auto const stamp = TimePoint{std::chrono::milliseconds(nowMs())};
            double const value = (n / 10) % 2 == 0 ? 1.0 : 0.0;
            auto batch = std::make_shared<std::vector<TagUpdate>>();
            batch->reserve(FLIPS);
            std::size_t const first = (n % 10) * FLIPS;
            for (std::size_t i = first; i < first + FLIPS; ++i) {
                batch->push_back(TagUpdate{fmt::format("2_{}", i),
                                           fmt::format("Level{}", i),
                                           std::nullopt,
                                           {TagFieldValue{0, value, stamp, TagState::OK}}});
            }
            auto const start = std::chrono::steady_clock::now();
            handler->tagsUpdated(std::move(batch));
            publishMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            published += FLIPS;
            next += PERIOD;
            std::this_thread::sleep_until(next);
        }
    });

    auto const script = fs::path(OSTREL_SOURCE_DIR) / "testing" / "tessal-webserver" / "bench-alert-client.js";
    OstrelIot::Testing::BenchClients clients(
        fmt::format("node '{}' {} {} {}", script.string(), port, std::chrono::milliseconds(WARMUP).count(),
                    std::chrono::milliseconds(MEASURE).count()),
        CLIENTS);
    std::this_thread::sleep_for(WARMUP + 500ms);
    double const notifierCpuStart = Testing::threadCpuSeconds("alert-notifier");
    double const webCpuStart = Testing::threadCpuSeconds("tessal-webserve");
    auto const windowStart = nowMs();
    auto const measureStart = std::chrono::steady_clock::now();
    std::size_t const publishedStart = published;
    std::this_thread::sleep_for(MEASURE - 1s);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measureStart).count();
    auto const windowEnd = nowMs();
    std::size_t const publishedInWindow = published - publishedStart;
    double const notifierCpu = Testing::threadCpuSeconds("alert-notifier") - notifierCpuStart;
    double const webCpu = Testing::threadCpuSeconds("tessal-webserve") - webCpuStart;

    std::vector<double> p50s, p99s;
    std::size_t rows = 0;
    for (auto const& result : clients.results()) {
        p50s.push_back(result.at("delayP50Ms").get<double>());
        p99s.push_back(result.at("delayP99Ms").get<double>());
        rows += result.at("rows").get<std::size_t>();
        fmt::print("client: {} rows, {} outside the window, delay p50 {} ms, p99 {} ms\n",
                   result.at("rows").get<std::size_t>(), result.at("outsideWindow").get<std::size_t>(), p50s.back(),
                   p99s.back());
    }
    writing = false;
    writer.join();
    alertService.getActiveAlarms();  // the notifier has caught up

    // What the alert database holds from the window: raised and ended alerts.
    std::int64_t stored = 0;
    {
        SQLite::Database database(findDatabase(bench.homeFolder()).string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement created(database,
                                  "SELECT (SELECT COUNT(*) FROM notifications WHERE creationTime >= ? AND creationTime "
                                  "< ?) + (SELECT COUNT(*) FROM notifications WHERE goneTime >= ? AND goneTime < ?)");
        created.bind(1, windowStart);
        created.bind(2, windowEnd);
        created.bind(3, windowStart);
        created.bind(4, windowEnd);
        if (created.executeStep()) stored = created.getColumn(0).getInt64();
    }
    web->stop();
    alerts->stop();
    cache->stop();

    fmt::print("definitions: {}, flips per batch: {}, period: {} ms, sessions: {} of {}, dataChanged rows: {}\n",
               DEFINITIONS, FLIPS, std::chrono::milliseconds(PERIOD).count(), p50s.size(), CLIENTS, rows);
    fmt::print("definitions taken (versioned, snapshot evaluated): {:.2f} s\n", definitionsSeconds);
    fmt::print("batch publish on the driver's thread p50: {:.2f} ms\n", median(publishMs));
    fmt::print("alert_transitions_offered: {:.0f} transitions/s\n", publishedInWindow / seconds);
    fmt::print("alert_transitions_handled_and_stored: {:.0f} transitions/s\n", static_cast<double>(stored) / seconds);
    fmt::print("alert_transitions_per_notifier_cpu_second: {:.0f} transitions/s\n",
               notifierCpu > 0 ? static_cast<double>(stored) / notifierCpu : 0.0);
    fmt::print("batch_to_dataChanged_p50_median_of_sessions: {:.0f} ms\n", median(p50s));
    fmt::print("batch_to_dataChanged_p99_worst_session: {:.0f} ms\n",
               p99s.empty() ? 0.0 : *std::max_element(p99s.begin(), p99s.end()));
    fmt::print("alert_notifier_cpu: {:.1f} % of one core\n", notifierCpu / seconds * 100);
    fmt::print("web_server_cpu: {:.1f} % of one core\n", webCpu / seconds * 100);
    return p50s.size() == CLIENTS ? 0 : 1;
}
