// Grid pages and exports are built on the server's workers while alerts go
// on changing on its loop: every answer holds each row of the view once, in
// the view's order, with the values of one moment. Runs under
// ThreadSanitizer as well, which sees a worker read an alert that the loop
// changes.
#include "GridSources.hpp"
#include "OperatorServerFixture.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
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
    int exportsChecked = 0;
    for (int round = 0; round < 10; ++round) {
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

}  // namespace
