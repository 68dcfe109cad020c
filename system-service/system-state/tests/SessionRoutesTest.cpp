#include "SystemStateServerFixture.hpp"

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;

TEST_F(SystemStateServerTest, SessionsServicesAndVisualisationEndpointsComeFromTheOperatorServer) {
    auto const token = accessToken();
    auto& operatorCalls = calls(operatorServer);
    EXPECT_EQ(get("/api/sessions", token).body, "[]");
    operatorCalls.setAnswer("getCurrentSessionInformation",
                            std::vector<TessalWebserverSessionInformation>{{"192.168.1.20", 3}, {"::1", 4}});
    EXPECT_EQ(get("/api/sessions", token).body, R"([{"ip":"192.168.1.20","sessionId":3},{"ip":"::1","sessionId":4}])");

    EXPECT_EQ(post("/api/closeSession", R"({"sessionId":7})", token).status, 200u);
    EXPECT_EQ(std::get<0>(operatorCalls.lastArguments<std::uint32_t>("removeSession")), 7u);
    // Nothing that could wrap round to another session's id gets through.
    for (std::string body : {R"({"sessionId":"7"})", R"({"sessionId":-1})", R"({"sessionId":4294967296})",
                             R"({"sessionId":7.5})", R"({})", "7"})
        EXPECT_EQ(post("/api/closeSession", body, token).status, 400u) << body;
    // The count is still that of the one valid request: all six bodies were refused before the
    // operator server was asked. Cut to 32 bits, 4294967296 would have become session 0.
    EXPECT_EQ(operatorCalls.count("removeSession"), 1u);
    // The answer waits for the operator server's close: where none runs to
    // close the session, it says so instead of 200.
    operatorCalls.setAnswer("removeSession", false);
    auto const refused = post("/api/closeSession", R"({"sessionId":7})", token);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "The operator web server is not running: no session was closed");

    operatorServer->start({});
    // Only the operator server was started by hand, so the list shows one paused and one running
    // service.
    EXPECT_EQ(get("/api/services", token).body,
              R"([{"module":"Telemetry","name":"telemetry-definitions","service":"tag-definition-store","state":"paused"},)"
              R"({"module":"SCADA Management","name":"tessal-webserver","service":"tessal-webserver","state":"running"}])");
    operatorServer->stop();

    // Goes through call() because get() has no way to pass a Host line; the headers come by value,
    // so adding the token changes only this copy.
    auto rorEdur = [&](std::vector<std::string> headers) {
        headers.push_back("authorization: Bearer " + token);
        return call({"GET", "/api/rorEdurConfig", "", headers});
    };
    EXPECT_EQ(rorEdur({"Host: device.local:16701"}).body,
              R"({"hostname":"device.local","http":{"enable":false},"https":{"enable":false}})");
    // With no port scripted the route left "port" out; 16700 now turns "enable" true and adds it.
    operatorCalls.setAnswer("getHttpPort", std::uint16_t{16700});
    EXPECT_EQ(rorEdur({"Host: device.local:16701"}).body,
              R"({"hostname":"device.local","http":{"enable":true,"port":16700},"https":{"enable":false}})");
    EXPECT_EQ(rorEdur({"Host: [::1]:16701"}).body,
              R"({"hostname":"[","http":{"enable":true,"port":16700},"https":{"enable":false}})");
    // Without a Host (curl leaves the field out) the guard refuses the
    // request as malformed before the route.
    EXPECT_EQ(rorEdur({"Host:"}).status, 400u);
}
