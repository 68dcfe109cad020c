// The grids in the host as the program composes it: the host's service store
// loads the operator web server next to a test double of the alert notifier
// and data management, starts them with the configuration files, and the
// grids answer with the double's alerts and follow its changes.
#include "GridSources.hpp"
#include "OperatorTestSupport.hpp"

#include "ostrel/testing/StopAtScopeEnd.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/tessal-webserver/Service.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using namespace OstrelIot::TessalWebserver::Testing;
using nlohmann::json;

namespace {

TEST(OperatorGridsInTheHost, TheFirstPageAndAChangeComeFromTheLoadedAlertService) {
    HostFolders folders;
    // Only a websocket's keep-alive keeps a session: on a loaded machine
    // the requests before it and node's start outlast the default 8 s.
    folders.writeJson(folders.configuration() / "tessal-webserver-configuration.json",
                      {{"httpPort", 0}, {"connectionTimeout", 600000}});
    auto sources = std::make_shared<GridSources>();
    for (std::uint64_t id = 1; id <= 3; ++id) {
        Alert a;
        a.id = id;
        a.definitionNumber = id;
        a.creationTime = TimePoint{std::chrono::milliseconds(1000 * static_cast<std::int64_t>(id))};
        a.texts[0] = "alert " + std::to_string(id);
        sources->alerts.push_back(a);
    }
    // The record grids learn their tables at the start too, also when the
    // events that carry them came before the server was there.
    DataManagementDefinition orders;
    orders.id = "orders";
    orders.headerType = DataHeaderType::Order;
    sources->tables = {orders};
    sources->views = {DataViewDefinition{"ordersView", "orders", {}, {}}};
    sources->records = {DmItem{"orders", 1, 0, {{"Id", 1}, {"Name", "batch"}}}};
    auto web = TessalWebserver::Service::create();
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}),
                            std::make_unique<ListLoader>(std::vector<std::shared_ptr<IService>>{sources, web}));
    OstrelIot::Testing::LogCapture log;
    auto running = std::async(std::launch::async, [&host] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&host] { host.systemService->stop(); });
    ASSERT_TRUE(log.waitFor("system: Started service tessal-webserver")) << log.dump();
    auto const port = static_cast<TessalWebserver::Service&>(*web).getHttpPort();
    ASSERT_NE(port, 0);
    auto const base = "http://127.0.0.1:" + std::to_string(port);

    auto const opened = request("POST", base + "/OpenSession", "{}");
    auto const session = json::parse(opened.json().at("d").get<std::string>()).at("sessionId").get<std::uint64_t>();
    auto const header = std::vector<std::string>{"-H", "sessionid: " + std::to_string(session)};
    json const body{{"language", "0"},
                    {"view", "AlertList"},
                    {"query",
                     {{"RequestControlId", "g"},
                      {"Columns", {"Number", "RegTime"}},
                      {"Filter", json::array()},
                      {"Sort", json::array()},
                      {"Offset", 0},
                      {"Count", 2}}}};
    auto const page = request("POST", base + "/GetGridData", body.dump(), header);
    EXPECT_EQ(
        page.body,
        R"({"d":{"Columns":["Number","RegTime"],"Data":[[3.0,"/Date(3000)/"],[2.0,"/Date(2000)/"]],)"
        R"("IsFiltered":true,"IsPaged":true,"IsSorted":true,"SupportsUpdateNotifications":true,"TotalCount":3}})");

    json records = body;
    records["view"] = "ordersView";
    records["query"]["Columns"] = {"Name"};
    records["query"]["RequestControlId"] = "r";
    EXPECT_EQ(request("POST", base + "/GetGridData", records.dump(), header).json()["d"]["Data"],
              json::parse(R"([["batch"]])"));

    OperatorWebsocket socket("ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session));
    ASSERT_EQ(socket.next()["event"], "open");
    Alert changed = sources->alerts[2];
    changed.comment = "seen";
    host.broker->getAlertUpdateHandler()->onAlertUpdated(AlertUpdate{changed, 2});
    EXPECT_EQ(socket.next()["data"],
              R"({"options":{"Data":[3.0,"/Date(3000)/"],"Index":0,"RequestControlId":"g","TotalCount":3,"Type":1},)"
              R"("type":"dataChanged"})");

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
