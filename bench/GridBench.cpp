// The operator grids under load: a cache of 100,000 alerts with 50 open
// views of different filters and sorts. Measures opening a view (filter and
// sort of all alerts), placing one changed alert into every view, and
// "/GetGridData" for a 50-row page over HTTP on loopback (one keep-alive
// connection; the server side runs in this process).
#include "ostrel/testing/BenchHost.hpp"
#include "GridColumnValues.hpp"
#include "GridEntryCache.hpp"

#include "ostrel/broker/IAlertService.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/WeakTagValueComparatorHelper.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/tessal-webserver/Service.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t ALERTS = 100'000;
constexpr std::size_t VIEWS = 50;
constexpr std::size_t CHANGES = 2'000;
constexpr std::size_t REQUESTS = 2'000;
// Base of the creation times in milliseconds. makeAlerts adds 0 to 999,999,999 ms to it, so the
// alerts spread over about eleven and a half days.
constexpr std::int64_t T0 = 1'700'000'000'000;

std::vector<Alert> makeAlerts() {
    // The fixed seed gives the same random sequence in each run, so figures of two runs compare.
    // The fields share this one generator, so a draw added or removed below changes the values
    // drawn after it.
    std::mt19937_64 random(7);
    std::vector<Alert> alerts(ALERTS);
    for (std::size_t i = 0; i < ALERTS; ++i) {
        auto& a = alerts[i];
        a.id = i + 1;
        a.definitionNumber = random() % 500;
        a.state = static_cast<AlertState>(random() % 7);
        a.creationTime = TimePoint{std::chrono::milliseconds(T0 + static_cast<std::int64_t>(random() % 1'000'000'000))};
        // About half of the alerts get an acknowledgement, 0 to 99,999 ms after their creation.
        // The others keep the field unset, which gives the "AckTime" Null filter of makeQueries
        // something to find.
        if (random() % 2) a.acknowledgeTime = a.creationTime + std::chrono::milliseconds(random() % 100'000);
        a.alertType = static_cast<AlertType>(random() % 3);
        a.texts[0] = fmt::format("Pump {} pressure {} out of range", random() % 40, random() % 1000);
        a.group1 = fmt::format("Line {}", random() % 8);
    }
    return alerts;
}

// Fifty distinct queries: filters on number, text, group and acknowledgement,
// sorted by time, number, text or type.
std::vector<std::pair<std::vector<Filter>, std::vector<Sort>>> makeQueries() {
    std::vector<std::pair<std::vector<Filter>, std::vector<Sort>>> queries;
    char const* sortColumns[] = {"RegTime", "Number", "Text", "Type", "AckTime"};
    for (std::size_t i = 0; i < VIEWS; ++i) {
        std::vector<Filter> filters;
        Filter f;
        switch (i % 5) {
            case 0:
                f.columnName = "Number";
                f.filterType = FilterType::Smaller;
                // The limit grows with i, from 140 at i = 5 to 460 at i = 45. As makeAlerts draws
                // numbers from 0 to 499, these filters range from keeping roughly a quarter of the
                // alerts to keeping most of them.
                f.filterValue = TagValue(static_cast<double>(100 + i * 8));
                break;
            case 1:
                f.columnName = "Text";
                f.filterType = FilterType::Like;
                f.filterValue = TagValue(fmt::format("Pump {}", i % 10));
                break;
            case 2:
                f.columnName = "Group1";
                f.filterType = FilterType::Equal;
                f.filterValue = TagValue(fmt::format("Line {}", i % 8));
                break;
            case 3:
                f.columnName = "AckTime";
                f.filterType = FilterType::Null;
                break;
            default:
                f.columnName = "Number";
                f.filterType = FilterType::Between;
                f.filterValue = TagValue(static_cast<double>(i));
                f.secondFilterValue = TagValue(static_cast<double>(i + 300));
                break;
        }
        // The first five queries drop the filter built above, so there is one unfiltered view for
        // each sort column.
        if (i >= 5) filters.push_back(f);
        std::vector<Sort> sorts{Sort{sortColumns[i % 5], i % 2 ? SortType::Descending : SortType::Ascending}};
        // Here the first sort is "Type", and makeAlerts uses only three alert types. The second
        // sort gives the long runs of equal types an order.
        if (i % 5 == 3) sorts.push_back(Sort{"RegTime", SortType::Descending});
        queries.emplace_back(std::move(filters), std::move(sorts));
    }
    return queries;
}

// Takes the values by copy because it sorts them; the caller's order stays. The index is p times
// the count, rounded down and capped at the last element: 2,000 values at 0.99 give index 1980,
// and 50 values at 0.5 give index 25, the upper of the two middle ones. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Stands in for the alert service behind the web server, with a fixed list that no call changes.
// Only getAllAlarms returns the alerts, as a fresh copy per call; the other two getters are empty.
// Requests to acknowledge or set gone change nothing but report a default Outcome through the
// callback before they return, so a caller waiting for it is not left hanging.
class AlertSource : public ServiceBase, public IAlertService {
public:
    explicit AlertSource(std::vector<Alert> alerts) : alerts(std::move(alerts)) {}
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return true; }
    std::string serviceName() const override { return "bench-alerts"; }
    std::string moduleName() const override { return "bench"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }
    void setAlertDefinitions(std::vector<AlertDefinition> const&) override {}
    void acknowledge(std::vector<AlertRequest> const&, std::optional<std::string> const&, Changed done) override {
        if (done) done(Outcome{});
    }
    void setGone(std::vector<AlertRequest> const&, Changed done) override {
        if (done) done(Outcome{});
    }
    std::vector<Alert> getActiveAlarms() override { return {}; }
    std::vector<Alert> getAllCurrentAlarms() override { return {}; }
    std::vector<Alert> getAllAlarms() override { return alerts; }

private:
    std::vector<Alert> alerts;
};

}  // namespace

int main() {
    // Stays constant throughout: the cache stage edits copies, so its changes do not reach the
    // alerts that the HTTP stage serves.
    auto const alerts = makeAlerts();
    auto const queries = makeQueries();

    // The cache alone.
    GridEntryCache<Alert> cache;
    cache.defaultSorts = {Sort{"RegTime", SortType::Descending}};
    cache.setValueSupplier(GridNotificationValueHelper::valueOf);
    cache.viewFilter = [](ViewType type, std::string const&, Alert const& a) {
        return type == ViewType::AlertList && a.state == AlertState::Ended;
    };
    cache.addItems(alerts);
    std::vector<double> openMs;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        auto const start = Clock::now();
        // Each view gets a session number of its own, from 1 up, since all use the same grid name.
        // No session is removed afterwards, because the change loop below needs all of them open.
        auto const view = cache.addDataSession(static_cast<std::uint32_t>(i + 1), "grid", queries[i].first,
                                               queries[i].second, "0", ViewType::AlertList, "Alert");
        openMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        listed += view.items->size();
    }

    // A change that keeps the alert's place in most views (an acknowledgement
    // or a comment), and one that moves it (a new creation time).
    std::mt19937_64 random(11);
    std::vector<double> changeUs, moveUs;
    std::size_t results = 0;
    for (std::size_t i = 0; i < CHANGES; ++i) {
        // The copy comes from the original list, not from the cache. An alert drawn a second time
        // therefore starts from its first creation time again, and its comment update also takes
        // back the earlier move. With 2,000 draws from 100,000 that happens about 20 times.
        Alert changed = alerts[random() % ALERTS];
        changed.comment = fmt::format("checked {}", i);
        auto start = Clock::now();
        results += cache.updateItem(changed).size();
        changeUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Adds less than 17 minutes. With one alert per 10 seconds on average, that is a shift of
        // up to about 100 places in an unfiltered list sorted by time.
        changed.creationTime += std::chrono::milliseconds(static_cast<std::int64_t>(random() % 1'000'000));
        start = Clock::now();
        results += cache.updateItem(changed).size();
        moveUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }

    // "/GetGridData" over HTTP with the same alerts in the running server.
    SystemService::Testing::BenchHost bench;
    auto source = std::make_shared<AlertSource>(alerts);
    auto web = TessalWebserver::Service::create();
    bench.startBroker({source, web});
    // Port 0 lets the system choose a free port, so the number can be read only after the start.
    web->start({{"httpPort", 0}});
    auto const port = static_cast<TessalWebserver::Service&>(*web).getHttpPort();

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Without this, Nagle's algorithm could hold back small segments until earlier data is
    // acknowledged, and that wait would count as answer time.
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    auto post = [&](std::string const& path, std::string const& body, std::uint64_t session) {
        return SystemService::Testing::keptAliveRoundTrip(
            socket,
            fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nsessionid: {}\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        path, session, body.size(), body));
    };
    auto const opened = nlohmann::json::parse(post("/OpenSession", "{}", 0));
    // The member "d" is a string that itself holds JSON, hence the second parse. A missing member
    // throws and ends the bench before anything is measured without a session.
    auto const session = nlohmann::json::parse(opened.at("d").get<std::string>()).at("sessionId").get<std::uint64_t>();
    std::vector<double> pageMs;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < REQUESTS; ++i) {
        // Ten grids take turns, and the offset goes back to 0 after 200 requests. Since 200 is a
        // multiple of ten, an offset always belongs to the same grid: requests 3 and 203 are both
        // "grid3" at offset 150.
        nlohmann::json body{{"language", "0"},
                            {"view", "AlertList"},
                            {"query",
                             {{"RequestControlId", fmt::format("grid{}", i % 10)},
                              {"Columns", {"Type", "Number", "RegTime", "AckTime", "Text", "Group1"}},
                              {"Filter", nlohmann::json::array()},
                              {"Sort", nlohmann::json::array({{{"ColumnName", "RegTime"}, {"Descending", true}}})},
                              {"Offset", (i * 50) % 10'000},
                              {"Count", 50}}}};
        // Serialized before the clock starts, so building the JSON is not part of the page time.
        auto const text = body.dump();
        auto const start = Clock::now();
        bytes += post("/GetGridData", text, session).size();
        pageMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    socket.close();
    web->stop();

    // A "Like" filter of 4 KiB over a record text of 400 KiB, in the shape
    // that costs a search most: a long run of the operand's first byte.
    std::vector<double> likeUs;
    {
        TagValue const text(std::string(400 * 1024, 'a'));
        // The text has no "b", so the operand never matches, yet it agrees for 4,095 bytes at each
        // of the 405,505 possible starts. A plain byte-by-byte search would need about 1.7 billion
        // comparisons.
        std::optional<TagValue> const operand(TagValue(std::string(4095, 'a') + "b"));
        for (int i = 0; i < 50; ++i) {
            auto const start = Clock::now();
            bool const found = WeakTagValueComparatorHelper::like(text, operand);
            likeUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            // A match would be a wrong result, so its time must not be reported. The check also
            // keeps the result of the call in use.
            if (found) std::abort();
        }
    }

    fmt::print("alerts: {}, views: {}, listed in all views: {}, change results: {}, page bytes: {}\n", ALERTS, VIEWS,
               listed, results, bytes / REQUESTS);
    fmt::print("open_view_median: {:.1f} ms\n", percentile(openMs, 0.5));
    // Dereferencing the maximum needs at least one opened view, so VIEWS must not be 0; percentile
    // has its own answer for an empty list.
    fmt::print("open_view_max: {:.1f} ms\n", *std::max_element(openMs.begin(), openMs.end()));
    fmt::print("change_into_50_views_p50: {:.1f} us\n", percentile(changeUs, 0.5));
    fmt::print("change_into_50_views_p99: {:.1f} us\n", percentile(changeUs, 0.99));
    fmt::print("move_in_50_views_p50: {:.1f} us\n", percentile(moveUs, 0.5));
    fmt::print("move_in_50_views_p99: {:.1f} us\n", percentile(moveUs, 0.99));
    fmt::print("get_grid_data_50_rows_p50: {:.2f} ms\n", percentile(pageMs, 0.5));
    fmt::print("get_grid_data_50_rows_p99: {:.2f} ms\n", percentile(pageMs, 0.99));
    fmt::print("like_4k_in_400k_median: {:.1f} us\n", percentile(likeUs, 0.5));
    return 0;
}
