// Grid pages and exports are built on the server's workers while alerts go
// on changing on its loop: every answer holds each row of the view once, in
// the view's order, with the values of one moment. Runs under
// ThreadSanitizer as well, which sees a worker read an alert that the loop
// changes.
#include "GridSources.hpp"
#include "OperatorServerFixture.hpp"
#include "ostrel/testing/OperatorWebsocket.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver::Testing;
using nlohmann::json;

namespace {

constexpr std::int64_t T0 = 1'700'000'000'000;
constexpr std::uint64_t ALERTS = 300;

Alert alert(std::uint64_t id, std::string text) {
    Alert a;
    a.id = id;
    a.definitionNumber = id;
    a.creationTime = TimePoint{std::chrono::milliseconds(T0 + static_cast<std::int64_t>(id) * 1000)};
    a.texts[0] = std::move(text);
    return a;
}

class GridWorkers : public OperatorServerTest {
protected:
    void SetUp() override {
        OstrelIot::Testing::writeTextFile(projects() / "projects.json", R"(["Plant"])");
        std::filesystem::create_directories(project());
        for (std::uint64_t id = 1; id <= ALERTS; ++id) sources->alerts.push_back(alert(id, "first"));
        load({cache, web, sources});
        cache->start({});
        startServer();
        session = openSession();
    }

    OstrelIot::Testing::Program::HttpAnswer direct(std::string const& method, std::string const& target,
                                                   std::string const& body = {}) {
        using namespace OstrelIot::Testing::Program;
        auto const request = httpRequest(method, target, body, "sessionid: " + std::to_string(session) + "\r\n");
        return roundTrip(port, request, std::chrono::seconds(120)).value_or(HttpAnswer{});
    }

    std::shared_ptr<GridSources> sources = std::make_shared<GridSources>();
    std::uint64_t session = 0;
};

// The numbers of the rows, newest first, and whether each row's text is one
// the alerts had.
::testing::AssertionResult everyRowOnceInOrder(std::vector<std::pair<std::uint64_t, std::string>> const& rows) {
    if (rows.size() != ALERTS) return ::testing::AssertionFailure() << rows.size() << " rows";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].first != ALERTS - i) {
            return ::testing::AssertionFailure() << "row " << i << " is alert " << rows[i].first;
        }
        if (rows[i].second != "first" && !rows[i].second.starts_with("changed ")) {
            return ::testing::AssertionFailure() << "row " << i << " reads " << rows[i].second;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(GridWorkers, PagesAndExportsWhileAlertsChangeHoldEveryRowOnce) {
    // Texts change, creation times do not: the order of the view stays.
    std::atomic<bool> done{false};
    std::thread changes([&] {
        auto const events = broker->getAlertUpdateHandler();
        for (std::uint64_t round = 0; !done; ++round) {
            for (std::uint64_t id = 1; id <= ALERTS; id += 7) {
                events->onAlertUpdated(AlertUpdate{alert(id, "changed " + std::to_string(round)), 2});
            }
            // No further than the loop has come: the changes go on for as
            // long as the requests, without piling up.
            drainWebLoop();
        }
    });

    json const query{{"RequestControlId", "g"},
                     {"Columns", {"Number", "Text"}},
                     {"Filter", json::array()},
                     {"Sort", json::array()},
                     {"Offset", 0},
                     {"Count", ALERTS}};
    json const exportBody{
        {"view", "AlertProtocol"},
        {"info",
         {{"ExportFormat", "Excel"},
          {"Query", query},
          {"ExportColumns",
           {{{"Caption", "No."}, {"DataField", "Number"}}, {{"Caption", "Message"}, {"DataField", "Text"}}}}}}};
    // Ten rounds, and more until an export has been downloaded within its
    // second: a loaded machine may be later than that with some of them.
    int exportsChecked = 0;
    for (int round = 0; round < 10 || (exportsChecked == 0 && round < 200); ++round) {
        auto const page =
            direct("POST", "/GetGridData", json{{"language", "0"}, {"view", "AlertProtocol"}, {"query", query}}.dump());
        ASSERT_EQ(page.status, 200);
        std::vector<std::pair<std::uint64_t, std::string>> rows;
        auto const answer = json::parse(page.body);
        for (auto const& row : answer.at("d").at("Data")) {
            rows.emplace_back(row[0].get<double>(), row[1].get<std::string>());
        }
        EXPECT_TRUE(everyRowOnceInOrder(rows)) << "page " << round;

        auto const exported = direct("POST", "/ExportGridData", exportBody.dump());
        ASSERT_EQ(exported.status, 200);
        auto const file =
            direct("GET", "/DownloadCachedFile?fileId=" + json::parse(exported.body)["d"].get<std::string>());
        // A file lives a second; a download later than that on a loaded
        // machine says nothing about the file.
        if (file.status != 200) continue;
        ++exportsChecked;
        std::istringstream lines(file.body);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "No.;Message\r");
        rows.clear();
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto const separator = line.find(';');
            rows.emplace_back(std::stoull(line.substr(0, separator)), line.substr(separator + 1));
        }
        EXPECT_TRUE(everyRowOnceInOrder(rows)) << "export " << round;
    }
    done = true;
    changes.join();
    EXPECT_GT(exportsChecked, 0) << "no export was downloaded within its second";
}

// Each page below opens a view no grid had, which is built on the pages'
// worker while the loop goes on changing alerts. The page and the
// "dataChanged" messages after it, applied in order, must give the rows of
// the query once the changes stop: a change made while the view was built
// is in the page, and none is sent twice or lost.
TEST_F(GridWorkers, NewViewsBuiltWhileAlertsChangeAreKeptUpByTheChangesAfterTheirPages) {
    constexpr int GRIDS = 8;
    // The changes come faster than a test client reads them.
    startServer({{"maxPendingMessages", 1'000'000}});
    session = openSession();
    OstrelIot::Testing::OperatorWebsocket socket(websocketUrl(session));
    ASSERT_EQ(socket.next()["event"], "open");
    // Read as they come, so that none waits at the server; each grid's
    // messages kept in order until its page is there to apply them to.
    std::map<std::string, std::vector<json>> messages;
    // The newest round of changes the reader has seen, and whether it has
    // stopped: the changes wait for it, since a server whose loop applies
    // them faster than the client reads them would close the websocket of
    // a screen that does not keep up.
    std::atomic<std::int64_t> roundRead{-1};
    std::atomic<bool> readerEnded{false};
    std::thread reader([&] {
        std::set<std::string> ended;
        while (ended.size() < GRIDS) {
            auto const event = socket.next();
            if (event["event"] != "message") break;
            auto const message = json::parse(event["data"].get<std::string>());
            if (message["type"] != "dataChanged") continue;
            auto const& options = message["options"];
            auto const grid = options["RequestControlId"].get<std::string>();
            messages[grid].push_back(options);
            if (!options.contains("Data")) continue;
            auto const text = options["Data"][1].get<std::string>();
            if (text == "keep end") {
                ended.insert(grid);
            } else if (text.starts_with("keep ")) {
                roundRead = std::max<std::int64_t>(roundRead, std::stoll(text.substr(5)));
            }
        }
        readerEnded = true;
    });
    std::atomic<bool> anyGridOpen{false};
    std::vector<std::string> lastText(ALERTS + 1, "first");
    auto const events = broker->getAlertUpdateHandler();
    std::atomic<bool> done{false};
    std::thread changes([&] {
        std::optional<std::int64_t> pacedFrom;
        for (std::uint64_t round = 0; !done; ++round) {
            for (std::uint64_t id = 1 + round % 43; id <= ALERTS; id += 43) {
                lastText[id] = ((id + round) % 2 == 0 ? "keep " : "drop ") + std::to_string(round);
                events->onAlertUpdated(AlertUpdate{alert(id, lastText[id]), 2});
            }
            drainWebLoop();
            // Every round makes an alert "keep": each round after a grid
            // opened shows in it.
            auto const now = static_cast<std::int64_t>(round);
            if (!pacedFrom && anyGridOpen) pacedFrom = now;
            while (pacedFrom && now > *pacedFrom + 20 && roundRead + 20 < now && !done && !readerEnded) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });

    using Rows = std::vector<std::pair<std::uint64_t, std::string>>;
    auto rowOf = [](json const& cells) {
        return std::make_pair(cells[0].get<std::uint64_t>(), cells[1].get<std::string>());
    };
    std::map<std::string, Rows> grids;
    for (int grid = 0; grid < GRIDS; ++grid) {
        // A second filter that every alert passes makes each query new.
        json const filters =
            json::array({{{"ColumnName", "Text"}, {"FilterType", "Like"}, {"FilterValue", "keep"}},
                         {{"ColumnName", "Number"}, {"FilterType", "Smaller"}, {"FilterValue", 1000 + grid}}});
        json const query{{"RequestControlId", "g" + std::to_string(grid)},
                         {"Columns", {"Number", "Text"}},
                         {"Filter", filters},
                         {"Sort", json::array()},
                         {"Offset", 0},
                         {"Count", 2 * ALERTS}};
        auto const page =
            direct("POST", "/GetGridData", json{{"language", "0"}, {"view", "AlertProtocol"}, {"query", query}}.dump());
        EXPECT_EQ(page.status, 200);
        anyGridOpen = true;
        auto& rows = grids["g" + std::to_string(grid)];
        auto const answer = json::parse(page.body, nullptr, false);
        if (answer.is_discarded()) continue;
        for (auto const& cells : answer["d"]["Data"]) rows.push_back(rowOf(cells));
    }
    done = true;
    changes.join();
    // The last change reaches every grid after all others.
    lastText[1] = "keep end";
    events->onAlertUpdated(AlertUpdate{alert(1, lastText[1]), 2});
    reader.join();

    Rows expected;
    for (std::uint64_t id = ALERTS; id >= 1; --id) {
        if (lastText[id].starts_with("keep")) expected.emplace_back(id, lastText[id]);
    }
    for (auto& [grid, rows] : grids) {
        for (auto const& options : messages[grid]) {
            auto const at = options["Index"].get<std::size_t>();
            auto const type = options["Type"].get<int>();
            // Every window holds all rows: no change falls outside it.
            ASSERT_TRUE(type == 0 ? at <= rows.size() : type <= 2 && at < rows.size()) << grid << options.dump();
            auto const place = rows.begin() + static_cast<std::ptrdiff_t>(at);
            if (type == 0) rows.insert(place, rowOf(options["Data"]));
            if (type == 1) *place = rowOf(options["Data"]);
            if (type == 2) rows.erase(place);
        }
        EXPECT_EQ(rows, expected) << grid;
    }
}

}  // namespace
