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
    HttpServer server{loop.context(),
                      ServerSettings{.logName = "web-test", .refuseForeignOrigins = true, .jsonBodiesOnly = true}};
    std::uint16_t port = 0;
    std::atomic<int> handled{0};
};

TEST_F(ScreeningServerTest, OtherSitesAndBodiesThatAreNotJsonAreRefusedBeforeAnyRoute) {
    std::string const own = "Origin: http://127.0.0.1:" + std::to_string(port);
    std::string const foreign = "Origin: http://elsewhere.example";
    std::vector<Ask> const refused{
        {"GET", {}, {"-H", foreign}, 403},
        {"DELETE", {}, {"-H", foreign}, 403},
        {"POST", "{}", {"-H", foreign, "-H", "Content-Type: application/json"}, 403},
        {"POST", "{}", {"-H", "Content-Type: text/plain"}, 415},
        {"PUT", "{}", {"-H", own}, 415},  // the client's form type
        {"DELETE", "{}", {"-H", "Content-Type:"}, 415},
    };
    for (auto const& each : refused) EXPECT_EQ(status(each), each.status) << describe(each);
    EXPECT_EQ(handled, 0);

    std::vector<Ask> const taken{
        {"GET", {}, {}, 200},
        {"GET", {}, {"-H", own}, 200},
        {"POST", "{}", {"-H", own, "-H", "Content-Type: application/json; charset=utf-8"}, 200},
        {"PUT", "[]", {"-H", "Content-Type: application/json"}, 200},
        {"DELETE", {}, {}, 200},
        {"POST", {}, {"-H", "Content-Type: text/plain"}, 200},  // no body: nothing to take
    };
    for (auto const& each : taken) EXPECT_EQ(status(each), each.status) << describe(each);
    EXPECT_EQ(handled, static_cast<int>(taken.size()));

    // A websocket of another site's page never opens.
    auto const upgrade =
        request("GET", "http://127.0.0.1:" + std::to_string(port) + "/feed", {},
                {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", foreign});
    EXPECT_EQ(upgrade.status, 403) << wire(upgrade);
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
