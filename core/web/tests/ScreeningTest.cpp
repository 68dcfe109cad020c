// The rules a server applies before any route: requests and websockets of
// other sites' pages, bodies that are not JSON, and the address it binds.
#include "WebTestSupport.hpp"

#include "ostrel/web/Origin.hpp"
#include "ostrel/web/Server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;

namespace {

Request requestWith(std::vector<Headers::Field> const& fields) {
    Request request;
    for (auto const& [name, value] : fields) request.headers.add(name, value);
    return request;
}

TEST(Origin, IsForeignWhenItNamesAnotherHostOrPortThanTheRequestsHost) {
    struct Case {
        std::vector<Headers::Field> fields;
        bool foreign;
    };
    std::vector<Case> const cases{
        {{{"Host", "device:8080"}}, false},
        {{{"Host", "device:8080"}, {"Origin", "http://device:8080"}}, false},
        {{{"host", "Device:8080"}, {"origin", "https://DEVICE:8080"}}, false},
        {{{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, false},
        {{{"Host", "device"}, {"Origin", "http://device"}}, false},
        {{{"Host", "device:8080"}, {"Origin", "http://device:8081"}}, true},
        {{{"Host", "device:8080"}, {"Origin", "http://device"}}, true},
        {{{"Host", "device:8080"}, {"Origin", "http://elsewhere.example:8080"}}, true},
        {{{"Host", "device:8080"}, {"Origin", "http://device:8080.elsewhere.example"}}, true},
        {{{"Host", "device:8080"}, {"Origin", "null"}}, true},
        {{{"Host", "device:8080"}, {"Origin", ""}}, true},
        {{{"Origin", "http://device:8080"}}, true},
    };
    for (auto const& each : cases) {
        EXPECT_EQ(isForeignOrigin(requestWith(each.fields)), each.foreign) << ::testing::PrintToString(each.fields);
    }
}

TEST(Origin, AJsonBodyIsDeclaredByItsMediaTypeWhateverItsParameters) {
    struct Case {
        std::vector<Headers::Field> fields;
        bool json;
    };
    std::vector<Case> const cases{
        {{{"Content-Type", "application/json"}}, true},
        {{{"content-type", "Application/JSON; charset=utf-8"}}, true},
        {{{"Content-Type", " application/json ;charset=utf-8"}}, true},
        {{}, false},
        {{{"Content-Type", "text/plain"}}, false},
        {{{"Content-Type", "text/plain; application/json"}}, false},
        {{{"Content-Type", "application/jsonx"}}, false},
        {{{"Content-Type", "application/x-www-form-urlencoded"}}, false},
        {{{"Content-Type", "multipart/form-data; boundary=x"}}, false},
    };
    for (auto const& each : cases) {
        EXPECT_EQ(declaresJsonBody(requestWith(each.fields)), each.json) << ::testing::PrintToString(each.fields);
    }
}

class ScreeningServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto method : {"GET", "POST", "PUT", "DELETE"}) {
            server.routes().add("^/thing$", method, [this](Request const& request, Response& response) {
                ++handled;
                response.answer(200, request.method);
            });
        }
        server.websockets().add("^/feed$", WebsocketEndpoint{});
        port = server.start(0, "127.0.0.1");
    }

    // The status curl saw (0: no answer).
    int status(std::string const& options) {
        auto const result = runCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + options + " " +
                                       shellQuote("http://127.0.0.1:" + std::to_string(port) + "/thing"));
        return std::atoi(result.output.c_str());
    }

    EventLoop loop;
    HttpServer server{loop.context(),
                      ServerSettings{.logName = "web-test", .refuseForeignOrigins = true, .jsonBodiesOnly = true}};
    std::uint16_t port = 0;
    std::atomic<int> handled{0};
};

TEST_F(ScreeningServerTest, OtherSitesAndBodiesThatAreNotJsonAreRefusedBeforeAnyRoute) {
    std::string const own = "-H 'Origin: http://127.0.0.1:" + std::to_string(port) + "'";
    struct Case {
        std::string options;
        int status;
    };
    std::vector<Case> const refused{
        {"-H 'Origin: http://elsewhere.example'", 403},
        {"-X DELETE -H 'Origin: http://elsewhere.example'", 403},
        {"-X POST -H 'Origin: http://elsewhere.example' -H 'Content-Type: application/json' --data-binary '{}'", 403},
        {"-X POST -H 'Content-Type: text/plain' --data-binary '{}'", 415},
        {"-X PUT " + own + " --data-binary '{}'", 415},  // curl's form type
        {"-X DELETE -H 'Content-Type:' --data-binary '{}'", 415},
    };
    for (auto const& each : refused) EXPECT_EQ(status(each.options), each.status) << each.options;
    EXPECT_EQ(handled, 0);

    std::vector<Case> const taken{
        {"", 200},
        {own, 200},
        {"-X POST " + own + " -H 'Content-Type: application/json; charset=utf-8' --data-binary '{}'", 200},
        {"-X PUT -H 'Content-Type: application/json' --data-binary '[]'", 200},
        {"-X DELETE", 200},
        {"-X POST -H 'Content-Type: text/plain'", 200},  // no body: nothing to take
    };
    for (auto const& each : taken) EXPECT_EQ(status(each.options), each.status) << each.options;
    EXPECT_EQ(handled, static_cast<int>(taken.size()));

    // A websocket of another site's page never opens.
    auto const upgrade = runCommand(
        "curl -s -i --max-time 5 -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
        "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Origin: http://elsewhere.example' " +
        shellQuote("http://127.0.0.1:" + std::to_string(port) + "/feed"));
    EXPECT_TRUE(upgrade.output.starts_with("HTTP/1.1 403")) << upgrade.output;
}

TEST_F(ScreeningServerTest, AServerGivenAnAddressListensThereOnly) {
    auto const connects = [this](char const* address) {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &target.sin_addr);
        bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
        ::close(fd);
        return connected;
    };
    EXPECT_TRUE(connects("127.0.0.1"));
    EXPECT_FALSE(connects("127.0.0.2"));
    HttpServer unknown{loop.context()};
    EXPECT_THROW(unknown.start(0, "not an address"), std::exception);
}

}  // namespace
