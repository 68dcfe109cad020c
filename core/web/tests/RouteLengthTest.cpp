/*
 * Checks that the length limit on routed paths holds for HTTP routes and websocket endpoints,
 * first on the routers directly, then through a running server. The shared pattern fits each path
 * tried, so a miss comes from the length and not from the pattern.
 */
#include "WebTestSupport.hpp"

#include "ostrel/web/Router.hpp"
#include "ostrel/web/Server.hpp"
#include "ostrel/web/Websocket.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;

namespace {

// Expressions like this one recurse once per character they take: a path of
// some ten thousand characters used to overflow the stack.
std::string const kWidePattern = "^/files/(.*)$";

}  // namespace

TEST(RouteLength, PathsBeyondTheLimitMatchNoRouteAndNoWebsocketEndpoint) {
    Router router;
    router.add(kWidePattern, "GET", [](Request const&, Response& r) { r.answer(200, "route"); });
    // With a default set, find returns a handler even when no route matches, so the status tells
    // the two apart.
    router.setDefault("GET", [](Request const&, Response& r) { r.answer(404); });
    WebsocketRouter websockets;
    websockets.add(kWidePattern, WebsocketEndpoint{});

    std::string const prefix = "/files/";
    struct Case {
        std::size_t length;
        bool routed;
    };
    Case const cases[] = {
        {prefix.size() + 1, true}, {MAX_ROUTED_PATH_LENGTH, true}, {MAX_ROUTED_PATH_LENGTH + 1, false},
        {64 * 1024, false},        {1024 * 1024, false},
    };
    for (auto const& c : cases) {
        Request request;
        request.method = "GET";
        // The prefix counts towards the length: 8 gives "/files/a". A length below the prefix's 7
        // would wrap around in the subtraction.
        request.path = prefix + std::string(c.length - prefix.size(), 'a');
        Handler const* handler = router.find(request);
        ASSERT_NE(handler, nullptr) << c.length;
        Response response;
        (*handler)(request, response);
        EXPECT_EQ(response.status, c.routed ? 200u : 404u) << c.length;
        // A match leaves two entries, the whole path and the group; the default leaves none.
        EXPECT_EQ(request.pathMatch.size(), c.routed ? 2u : 0u) << c.length;
        EXPECT_EQ(websockets.find(request.path) != nullptr, c.routed) << c.length;
    }
}

TEST(RouteLength, AServerAnswersAPathAsLongAsItsHeadersAllow404AndGoesOn) {
    EventLoop loop;
    HttpServer server{loop.context(), ServerSettings{.logName = "web-test"}};
    // The body is the length of the group, so "/files/abc" gives 3.
    server.routes().add(kWidePattern, "GET",
                        [](Request const& q, Response& r) { r.answer(200, std::to_string(q.pathMatch.at(1).size())); });
    auto const port = server.start(0);
    auto const url = [port](std::string const& path) { return "http://127.0.0.1:" + std::to_string(port) + path; };

    // Within the header limit (64 KiB), far beyond what the stack could take.
    auto const longPath = "/files/" + std::string(60 * 1024, 'a');
    EXPECT_EQ(request("GET", url(longPath)).status, 404);
    // Must come after the long path: it shows that the server still answers.
    EXPECT_EQ(request("GET", url("/files/abc")).body, "3");
}
