// The rules a server applies before any route: requests and websockets of
// other sites' pages, bodies that are not JSON, and the address it binds.
#include "WebTestSupport.hpp"

#include "ostrel/web/Origin.hpp"
#include "ostrel/web/Server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <mutex>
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

// A host is "host[:port]": a name, an IPv4 address or a bracketed IPv6
// address, and a decimal port from 1 to 65535. Anything else is malformed,
// whatever a lenient reader would make of it.
TEST(Origin, AnAuthorityIsAHostAndADecimalPortOrMalformed) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::uint16_t>> read;  // name and port (0: none)
    };
    using Read = std::pair<std::string, std::uint16_t>;
    std::vector<Case> const cases{
        {"device:8080", Read{"device", 8080}},
        {"device", Read{"device", 0}},
        {"device.:80", Read{"device", 80}},
        {"[::1]:8080", Read{"::1", 8080}},
        {"[::1]", Read{"::1", 0}},
        {"10.0.0.2:65535", Read{"10.0.0.2", 65535}},
        {"127.0.0.1:00080", Read{"127.0.0.1", 80}},
        {"local%68ost", Read{"local%68ost", 0}},  // compared as written, never decoded
        {"127.1", Read{"127.1", 0}},              // a name, not an address
        {"", std::nullopt},
        {".", std::nullopt},
        {":8080", std::nullopt},
        {"device:", std::nullopt},
        {"device:abc", std::nullopt},
        {"device:8080:1", std::nullopt},
        {"device:0", std::nullopt},
        {"device:65536", std::nullopt},
        {"device:99999999999999999999", std::nullopt},
        {"device:+80", std::nullopt},
        {"user@device", std::nullopt},
        {"device/", std::nullopt},
        {" device", std::nullopt},
        {"device, elsewhere.example", std::nullopt},
        {"device%0", std::nullopt},
        {"device%zz", std::nullopt},
        {std::string("device\0.elsewhere.example", 25), std::nullopt},
        {"::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[127.0.0.1]", std::nullopt},
        {"[::1%25eth0]", std::nullopt},
        {"[v1.device]", std::nullopt},
    };
    for (auto const& each : cases) {
        auto const parsed = parseAuthority(each.text);
        ASSERT_EQ(parsed.has_value(), each.read.has_value()) << '"' << each.text << '"';
        if (!parsed) continue;
        EXPECT_EQ(std::string(parsed->name), each.read->first) << each.text;
        EXPECT_EQ(parsed->port, each.read->second) << each.text;
    }
    for (auto const* address : {"127.0.0.1", "10.0.0.2", "::1", "fe80::1", "::ffff:10.0.0.2"}) {
        EXPECT_TRUE(isIpAddress(address)) << address;
    }
    for (auto const* name : {"", "localhost", "127.1", "10.0.0.2.evil.example", "1.2.3.4.5", "::1%eth0", "device"}) {
        EXPECT_FALSE(isIpAddress(name)) << name;
    }
}

TEST(Origin, AnOriginIsNullOrOneSchemeHostAndPortComparedWithTheRequestsHost) {
    struct Case {
        std::string host;
        std::string origin;
        OriginIs judged;
    };
    std::vector<Case> const cases{
        {"device:8080", "http://device:8080", OriginIs::SameSite},
        {"Device:8080", "https://DEVICE:8080", OriginIs::SameSite},
        {"device.:8080", "http://device:8080", OriginIs::SameSite},
        {"[::1]:8080", "http://[::1]:8080", OriginIs::SameSite},
        {"device", "http://device", OriginIs::SameSite},
        {"device:8080", "HTTP://device:8080", OriginIs::SameSite},
        {"device:8080", "http://device:8081", OriginIs::OtherSite},
        {"device:8080", "http://device", OriginIs::OtherSite},
        {"device:8080", "http://elsewhere.example:8080", OriginIs::OtherSite},
        {"device:8080", "null", OriginIs::OtherSite},
        {"device:8080", "http://device:8080.elsewhere.example", OriginIs::Malformed},
        {"device:8080", "http://elsewhere.example/device:8080", OriginIs::Malformed},
        {"device:8080", "http://device:8080/", OriginIs::Malformed},
        {"device:8080", "http://device:8080:1", OriginIs::Malformed},
        {"device:8080", "http://user@device:8080", OriginIs::Malformed},
        {"device:8080", "http://device:8080 http://elsewhere.example", OriginIs::Malformed},
        {"device:8080", "device:8080", OriginIs::Malformed},
        {"device:8080", "://device:8080", OriginIs::Malformed},
        {"device:8080", "1http://device:8080", OriginIs::Malformed},
        {"device:8080", "NULL", OriginIs::Malformed},
        {"device:8080", "", OriginIs::Malformed},
    };
    for (auto const& each : cases) {
        auto const host = parseAuthority(each.host);
        ASSERT_TRUE(host) << each.host;
        EXPECT_EQ(judgeOrigin(each.origin, *host), each.judged) << each.host << " " << each.origin;
    }
    // A Referer is a page's address: its path and query do not matter, and
    // one that cannot be read is another site's.
    auto const host = *parseAuthority("device:8080");
    EXPECT_FALSE(isForeignReferer("http://device:8080/screen/main.html?x=1", host));
    EXPECT_FALSE(isForeignReferer("https://DEVICE.:8080", host));
    for (auto const* referer : {"http://device:8081/", "http://elsewhere.example/device:8080",
                                "http://user@device:8080/", "/screen/main.html", "", "http://device:8080:1/"}) {
        EXPECT_TRUE(isForeignReferer(referer, host)) << referer;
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
        // The header fields a route is given, one "name: value" a line.
        server.routes().add("^/fields$", "GET", [this](Request const& request, Response& response) {
            std::string fields;
            for (auto const& [name, value] : request.headers) fields += name + ": " + value + "\n";
            std::lock_guard lock(routedMutex);
            routed = fields;
            response.answer(200);
        });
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
    std::mutex routedMutex;
    std::string routed;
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
        {"GET", {}, {"-H", "Host:"}, 400},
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

// The status of the answer to a request sent as it is written (0: the
// connection ended without one). A websocket's 101 counts as an answer.
int rawStatus(std::uint16_t port, std::string const& text) {
    boost::asio::io_context client;
    boost::asio::ip::tcp::socket socket(client);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(text));
    std::string received;
    boost::system::error_code ec;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(received), "\r\n", ec);
    if (ec || !received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
    return std::stoi(received.substr(9, 3));
}

// Host fields, targets and Origins in every form a client could write: a
// malformed one is refused with 400, a well-formed one that names another
// host with 421, another site with 403, and the device's own names pass,
// for a request and for a websocket upgrade alike, before any route or
// endpoint sees them. {host} is the server's address and port.
TEST_F(ScreeningServerTest, MalformedHostsTargetsAndOriginsAreRefusedAsMalformed) {
    struct Form {
        std::string fields;  // header fields, each ending in CRLF
        int status;          // of a request; a websocket upgrade gets 101 for 200
        std::string target = "{path}";
        std::string version = "HTTP/1.1";
    };
    std::string const own = "127.0.0.1:" + std::to_string(port);
    std::vector<Form> const forms{
        // The Host field.
        {"Host: localhost:abc\r\n", 400},
        {"Host: localhost:8080:1\r\n", 400},
        {"Host: localhost:\r\n", 400},
        {"Host: :8080\r\n", 400},
        {"Host: user@localhost\r\n", 400},
        {"Host: [::1\r\n", 400},
        {"Host: ::1\r\n", 400},
        {"Host: 127.0.0.1:99999\r\n", 400},
        {"Host: 127.0.0.1:0\r\n", 400},
        {"Host: [127.0.0.1]\r\n", 400},
        {"Host: localhost, elsewhere.example\r\n", 400},
        {"Host: localhost\r\n elsewhere.example\r\n", 400},  // folded onto a second line
        {"Host: localhost\r\nHost: elsewhere.example\r\n", 400},
        {"Host: localhost\r\nHost: localhost\r\n", 400},
        {"Host:\r\n", 400},
        {"", 400},  // HTTP/1.1 without Host
        {"", 421, "{path}", "HTTP/1.0"},
        {"Host: 127.1\r\n", 421},
        {"Host: 0x7f.0.0.1\r\n", 421},
        {"Host: 2130706433\r\n", 421},
        {"Host: localhost%00.elsewhere.example\r\n", 421},
        {"Host: localhost,elsewhere.example\r\n", 421},
        {"Host: elsewhere.example\r\n", 421},
        {"Host: localhost.\r\n", 200},
        {"Host: LOCALHOST\r\n", 200},
        {"Host: [::1]\r\n", 200},
        {"Host: [::1]:8080\r\n", 200},
        {"Host: localhost\t\r\n", 200},
        {"Host: " + own + "\r\n", 200},
        // A target in absolute form names the host in place of the field.
        {"Host: localhost\r\n", 421, "http://elsewhere.example{path}"},
        {"Host: localhost\r\n", 400, "http://user@localhost{path}"},
        {"Host: localhost\r\n", 400, "http://localhost:abc{path}"},
        {"Host: localhost\r\n", 400, "http://{path}"},
        {"Host: elsewhere.example:abc\r\n", 400, "http://localhost{path}"},
        // The Origin, with the server's own Host.
        {"Host: " + own + "\r\nOrigin: http://" + own + "\r\n", 200},
        {"Host: " + own + "\r\nOrigin: HTTP://" + own + "\r\n", 200},
        {"Host: localhost.:8080\r\nOrigin: http://LocalHost:8080\r\n", 200},
        {"Host: [::1]:8080\r\nOrigin: http://[::1]:8080\r\n", 200},
        {"Host: " + own + "\r\nOrigin: http://" + own + "/\r\n", 400},
        {"Host: " + own + "\r\nOrigin: http://" + own + ":1\r\n", 400},
        {"Host: " + own + "\r\nOrigin: http://127.0.0.1:abc\r\n", 400},
        {"Host: " + own + "\r\nOrigin: http://user@" + own + "\r\n", 400},
        {"Host: " + own + "\r\nOrigin: " + own + "\r\n", 400},
        {"Host: " + own + "\r\nOrigin: NULL\r\n", 400},
        {"Host: " + own + "\r\nOrigin:\r\n", 400},
        {"Host: " + own + "\r\nOrigin: http://" + own + " http://elsewhere.example\r\n", 400},
        {"Host: " + own + "\r\nOrigin: http://" + own + "\r\nOrigin: http://elsewhere.example\r\n", 400},
        {"Host: " + own + "\r\nOrigin: null\r\n", 403},
        {"Host: " + own + "\r\nOrigin: http://elsewhere.example\r\n", 403},
        {"Host: " + own + "\r\nOrigin: http://127.0.0.1\r\n", 403},
        // The host comes first.
        {"Host: elsewhere.example\r\nOrigin: NULL\r\n", 421},
    };
    auto const text = [](Form const& form, std::string const& path, std::string const& fields) {
        auto target = form.target;
        target.replace(target.find("{path}"), 6, path);
        return "GET " + target + " " + form.version + "\r\n" + form.fields + fields + "Connection: close\r\n\r\n";
    };
    std::string const upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (auto const& form : forms) {
        EXPECT_EQ(rawStatus(port, text(form, "/thing", "")), form.status) << text(form, "/thing", "");
        // Only the usual target reaches the websocket endpoint: an absolute
        // one that passes is closed as a path without endpoint.
        if (form.status == 200 && form.target != "{path}") continue;
        auto const websocket = text(form, "/feed", upgrade);
        EXPECT_EQ(rawStatus(port, websocket), form.status == 200 ? 101 : form.status) << websocket;
    }
    int const passed = static_cast<int>(
        std::count_if(forms.begin(), forms.end(), [](Form const& form) { return form.status == 200; }));
    EXPECT_EQ(handled, passed);
}

// Beast adds a chunked body's trailer to the header: fields that came after
// the guard judged the request must not make it a websocket, nor reach a
// route.
TEST_F(ScreeningServerTest, ATrailerCannotTurnAJudgedRequestIntoAWebsocket) {
    std::string const trailer =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://elsewhere.example\r\n";
    std::string const request =
        "GET /feed HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1\r\nx\r\n0\r\n" +
        trailer + "\r\n";
    EXPECT_EQ(rawStatus(port, request), 404);
    EXPECT_EQ(rawStatus(port,
                        "GET /fields HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "0\r\nOrigin: http://elsewhere.example\r\nHost: elsewhere.example\r\n\r\n"),
              200);
    std::lock_guard lock(routedMutex);
    EXPECT_TRUE(routed.starts_with("Host: 127.0.0.1\n")) << routed;
    EXPECT_EQ(routed.find("elsewhere"), std::string::npos) << routed;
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
