// The host of the ostrel-iot program, composed as main composes it, on a
// project with a polled and a subscribed connection to the node-opcua test
// server: values reach the tag cache, tag writes reach the server, and a
// server that goes away for 5 s or 60 s and comes back brings its tags back.
#include "OpcuaTestServerSupport.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/InHostDriverTest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

namespace OstrelIot {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

json tag(std::string const& type, int fileIndex, std::string const& connection, std::string const& variable,
         int fieldSize = 1) {
    return Testing::opcuaTag(type, fileIndex, connection, variable, fieldSize);
}

class OpcuaInHostTest : public SystemService::Testing::InHostDriverTest {
protected:
    OpcuaInHostTest() {
        useTags({tag("Numeric", 1, "Polled", "Double"), tag("Numeric", 2, "Polled", "Int32Array", 3),
                 tag("String", 3, "Polled", "String"), tag("Boolean", 4, "Subscribed", "Boolean"),
                 tag("Numeric", 5, "Subscribed", "UInt16Array", 4), tag("Numeric", 6, "Subscribed", "Float")});
        folders.writeJson(folders.project() / "driver-opcua" / "configuration.json",
                          {{"serviceParameter",
                            {{"connections",
                              {{{"name", "Polled"}, {"parameters", {{"url", server->url()}}}},
                               {{"name", "Subscribed"},
                                {"parameters",
                                 {{"url", server->url()},
                                  {"readAccess", "true"},
                                  {"user", "operator"},
                                  {"password", "secret"}}}}}}}}});
        trustServer();
    }

    // The subscribed connection logs in with a password, which goes only to
    // a server whose certificate the driver trusts: the test server's own
    // (a new one each time a server starts) joins the trusted ones.
    void trustServer() {
        auto const certificate = server->pkiFolder() / "server" / "own" / "certs" / "certificate.pem";
        EXPECT_TRUE(Testing::eventually([&] { return std::filesystem::exists(certificate); }, 20s));
        auto const trusted = folders.userData() / "driver-opcua" / "trustedServers";
        std::filesystem::create_directories(trusted);
        std::filesystem::copy_file(certificate, trusted / ("server-" + std::to_string(++servers) + ".pem"));
    }

    void start() {
        startHost();
        ASSERT_TRUE(log.waitFor("driver-opcua: Connected with Polled", 20s)) << log.dump();
        ASSERT_TRUE(log.waitFor("driver-opcua: Connected with Subscribed", 20s)) << log.dump();
    }
    bool everyTagShowsItsServerValue() const {
        return eventually([&] {
            return shows("2_1", TagValue(21.5)) && shows("2_2", TagValue(3.0), 2) &&
                   shows("3_3", TagValue("h\xc3\xa9llo")) && shows("1_4", TagValue(true)) &&
                   shows("2_5", TagValue(4.0), 3) && shows("2_6", TagValue(static_cast<double>(0.1f)));
        });
    }
    template <class Condition>
    static bool eventually(Condition condition) {
        return Testing::eventually(condition, 15s);
    }
    OpcUa::Variant readBack(std::string const& name) const { return Testing::readBack(*server, name); }

    std::unique_ptr<Testing::OpcUaTestServer> server = std::make_unique<Testing::OpcUaTestServer>();
    int servers = 0;
};

}  // namespace

TEST_F(OpcuaInHostTest, ServerValuesReachTheTagCacheAndTagWritesReachTheServer) {
    start();
    ASSERT_TRUE(everyTagShowsItsServerValue()) << describeCache() << log.dump();

    write("2_1", TagValue(-8.5));
    write("2_2", TagValue(9.0), 1);
    write("3_3", TagValue("xyz"));
    write("1_4", TagValue(false));
    write("2_5", TagValue(70000.0), 0);  // a number a UInt16 element cannot hold is refused
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", TagValue(-8.5)) && shows("2_2", TagValue(9.0), 1) && shows("3_3", TagValue("xyz")) &&
               shows("1_4", TagValue(false)) && shows("2_5", TagValue(1.0), 0);
    })) << describeCache()
        << log.dump();
    EXPECT_EQ(readBack("Double"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Double>(-8.5));
    EXPECT_EQ(readBack("Int32Array"), OpcUa::Variant::array<OpcUa::BuiltinType::Int32>({1, 9, 3}));
    EXPECT_EQ(readBack("UInt16Array"), OpcUa::Variant::array<OpcUa::BuiltinType::UInt16>({1, 2, 3, 4}));
    EXPECT_EQ(log.count("secret"), 0u);
}

namespace {

class OpcuaOutageInHostTest : public OpcuaInHostTest, public ::testing::WithParamInterface<std::chrono::seconds> {};

}  // namespace

// The server goes away and comes back on its port: the tags of the polled
// and of the subscribed connection show the lost connection while it is
// away and its values again after it is back, without a restart of the
// service. The time from the server's return to the values is recorded
// (test property "backAfterMs").
TEST_P(OpcuaOutageInHostTest, TagsShowTheLostConnectionWhileTheServerIsAwayAndItsValuesAfterItIsBack) {
    start();
    ASSERT_TRUE(everyTagShowsItsServerValue()) << describeCache() << log.dump();
    auto const port = server->port();
    auto const stopped = Clock::now();
    server->stop();
    ASSERT_TRUE(eventually([&] { return failed("2_1") && failed("1_4"); })) << describeCache();
    // The length of the outage is the scenario, not a wait for something.
    std::this_thread::sleep_until(stopped + GetParam());
    EXPECT_TRUE(failed("2_1") && failed("1_4")) << describeCache();

    server = std::make_unique<Testing::OpcUaTestServer>(std::vector<std::string>{"--port", std::to_string(port)});
    trustServer();
    auto const back = Clock::now();
    ASSERT_TRUE(everyTagShowsItsServerValue()) << describeCache() << log.dump();
    auto const backAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
    RecordProperty("backAfterMs", static_cast<int>(backAfter));
    std::printf("values back %lld ms after the server\n", static_cast<long long>(backAfter));
    EXPECT_EQ(log.count("driver-opcua: started. Version: 1.0.0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Away, OpcuaOutageInHostTest,
                         ::testing::Values(std::chrono::seconds(5), std::chrono::seconds(60)),
                         [](auto const& info) { return std::to_string(info.param.count()) + "s"; });

}  // namespace OstrelIot
