// The rules a server applies before any route: requests and websockets of
// other sites' pages, bodies that are not JSON, and the address it binds.
#include "WebTestSupport.hpp"

#include "ostrel/web/Origin.hpp"
#include "ostrel/web/Server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;

namespace {

TEST(Origin, IsForeignWhenItNamesAnotherHostOrPortThanTheRequestsHost) {
    struct Case {
        std::string host;
        std::string origin;
        bool foreign;
    };
    std::vector<Case> const cases{
        {"device:8080", "http://device:8080", false},
        {"Device:8080", "https://DEVICE:8080", false},
        {"[::1]:8080", "http://[::1]:8080", false},
        {"device", "http://device", false},
        {"device:8080", "http://device:8080/screen/main.html?x=1", false},  // a Referer
        {"device:8080", "http://device:8081", true},
        {"device:8080", "http://device", true},
        {"device:8080", "http://elsewhere.example:8080", true},
        {"device:8080", "http://device:8080.elsewhere.example", true},
        {"device:8080", "http://elsewhere.example/device:8080", true},
        {"device:8080", "null", true},
        {"device:8080", "", true},
        {"", "http://device:8080", true},
    };
    for (auto const& each : cases) {
        EXPECT_EQ(isForeignOrigin(each.origin, each.host), each.foreign) << each.host << " " << each.origin;
    }
}

TEST(Origin, TheHostNameIsTheFieldWithoutPortBracketsAndFinalDot) {
    std::vector<std::pair<std::string, std::string>> const cases{
        {"device:8080", "device"}, {"device", "device"},       {"device.:80", "device"}, {"[::1]:8080", "::1"},
        {"[::1]", "::1"},          {"10.0.0.2:1", "10.0.0.2"}, {" device ", "device"},   {"[::1", ""},
    };
    for (auto const& [host, name] : cases) EXPECT_EQ(hostNameOf(host), name) << host;
    for (auto const* address : {"127.0.0.1", "10.0.0.2", "::1", "fe80::1", "::ffff:10.0.0.2"}) {
        EXPECT_TRUE(isIpAddress(address)) << address;
    }
    for (auto const* name : {"", "localhost", "127.1", "10.0.0.2.evil.example", "1.2.3.4.5", "::1%eth0", "device"}) {
        EXPECT_FALSE(isIpAddress(name)) << name;
    }
}

TEST(Origin, AJsonBodyIsDeclaredByItsMediaTypeWhateverItsParameters) {
    struct Case {
        std::string type;
        bool json;
    };
    std::vector<Case> const cases{
        {"application/json", true},
        {"Application/JSON; charset=utf-8", true},
        {" application/json ;charset=utf-8", true},
        {"", false},
        {"text/plain", false},
        {"text/plain; application/json", false},
        {"application/jsonx", false},
        {"application/x-www-form-urlencoded", false},
        {"multipart/form-data; boundary=x", false},
    };
    for (auto const& each : cases) EXPECT_EQ(declaresJson(each.type), each.json) << each.type;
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

    // What a request to "/thing" was answered: its method, its body when it
    // has one, and further header fields ("-H", "Name: value").
    struct Ask {
        std::string method;
        std::optional<std::string> body;
        std::vector<std::string> headers;
        int status;
    };
    // The status the client saw (0: no answer).
    int status(Ask const& ask) {
        return request(ask.method, "http://127.0.0.1:" + std::to_string(port) + "/thing", ask.body, ask.headers).status;
    }
    static std::string describe(Ask const& ask) {
        std::string text = ask.method;
        for (auto const& header : ask.headers) text += " " + header;
        return text + (ask.body ? " body " + *ask.body : "");
    }

    EventLoop loop;
    HttpServer server{
        loop.context(),
        ServerSettings{.logName = "web-test", .allowedHostNames = {"panel.plant.example"}, .jsonBodiesOnly = true}};
    std::uint16_t port = 0;
    std::atomic<int> handled{0};
};

TEST_F(ScreeningServerTest, OtherHostsOtherSitesAndBodiesThatAreNotJsonAreRefusedBeforeAnyRoute) {
    std::string const own = "Origin: http://127.0.0.1:" + std::to_string(port);
    std::string const foreign = "Origin: http://elsewhere.example";
    std::string const portText = std::to_string(port);
    std::string const json = "Content-Type: application/json";
    std::vector<Ask> const refused{
        {"GET", {}, {"-H", "Host: elsewhere.example:" + portText}, 421},
        {"POST", "{}", {"-H", "Host: elsewhere.example", "-H", "Origin: http://elsewhere.example", "-H", json}, 421},
        {"GET", {}, {"-H", "Host: 127.0.0.1.elsewhere.example"}, 421},
        {"GET", {}, {"-H", "Host:"}, 421},
        {"GET", {}, {"-H", foreign}, 403},
        {"DELETE", {}, {"-H", foreign}, 403},
        {"POST", "{}", {"-H", foreign, "-H", json}, 403},
        {"POST", "{}", {"-H", "Referer: http://elsewhere.example/page", "-H", json}, 403},
        {"POST", "{}", {"-H", "Content-Type: text/plain"}, 415},
        {"PUT", "{}", {"-H", own, "-H", "Content-Type: application/x-www-form-urlencoded"}, 415},
        {"DELETE", "{}", {"-H", "Content-Type:"}, 415},
        {"DELETE", {}, {"-H", "Content-Type:"}, 415},  // no Origin and not JSON, even without a body
    };
    for (auto const& each : refused) EXPECT_EQ(status(each), each.status) << describe(each);
    EXPECT_EQ(handled, 0);

    std::vector<Ask> const taken{
        {"GET", {}, {}, 200},
        {"GET", {}, {"-H", own}, 200},
        {"GET", {}, {"-H", "Referer: http://elsewhere.example/"}, 200},  // a link followed to here
        {"GET", {}, {"-H", "Host: localhost:" + portText}, 200},
        {"GET", {}, {"-H", "Host: LOCALHOST."}, 200},
        {"GET", {}, {"-H", "Host: [::1]:" + portText}, 200},
        {"GET", {}, {"-H", "Host: 10.1.2.3"}, 200},  // an address: no DNS name can be rebound to it
        {"GET", {}, {"-H", "Host: Panel.Plant.Example:" + portText}, 200},
        {"POST", "{}", {"-H", own, "-H", "Content-Type: application/json; charset=utf-8"}, 200},
        {"POST",
         "{}",
         {"-H", "Host: panel.plant.example", "-H", "Origin: http://panel.plant.example", "-H", json},
         200},
        {"PUT", "[]", {"-H", json}, 200},
        {"DELETE", {}, {"-H", json}, 200},
    };
    for (auto const& each : taken) EXPECT_EQ(status(each), each.status) << describe(each);
    EXPECT_EQ(handled, static_cast<int>(taken.size()));

    // A websocket of another site's page, or for another host, never opens.
    for (auto const& [header, expected] : std::vector<std::pair<std::string, int>>{
             {foreign, 403}, {"Referer: http://elsewhere.example/", 403}, {"Host: elsewhere.example", 421}}) {
        auto const upgrade =
            request("GET", "http://127.0.0.1:" + std::to_string(port) + "/feed", {},
                    {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", header});
        EXPECT_EQ(upgrade.status, expected) << header << ": " << wire(upgrade);
    }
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
