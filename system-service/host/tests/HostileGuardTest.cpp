// Attacks on the guard that every web server of the running ostrel-iot
// program takes from the web layer: the operator server over HTTP and
// HTTPS, the system-state server, the tag editor and the project streamer's
// status API. Each attack runs against every server it applies to, from a
// table of the servers; what a server must answer is the guard's answer
// (421 for a host that is not the device, 403 for another site's page, 415
// for a body no page may send, 413 past the body limit), and no attack may
// shut a well-behaved client out.
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/TestCertificate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>

using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::ChildProcess;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::writeTextFile;

namespace {

constexpr char const* OTHER_SITE = "evil.example";
constexpr char const* JSON = "Content-Type: application/json";

// What an attack needs to know of a server.
struct WebServer {
    std::string name;
    std::string scheme;  // "http" or "https"
    std::uint16_t port = 0;
    // A route that changes something, with a body it takes.
    std::string target;
    std::string body;
    // A websocket endpoint (empty: the server has none).
    std::string websocket;
    // Whether a browser's pages reach it (the status API is the engineering
    // tool's): then a request without Origin must be JSON.
    bool browserFacing = true;

    std::string url(std::string const& path) const { return scheme + "://127.0.0.1:" + std::to_string(port) + path; }
    std::string ownHost() const { return "127.0.0.1:" + std::to_string(port); }
};

std::string tagDefinition(std::string const& name) {
    return nlohmann::json{{"id", ""},           {"name", name},        {"arraySize", 0},    {"type", "Numeric"},
                          {"ioType", "Merker"}, {"defaultValue", 1.0}, {"driver", "Merker"}}
        .dump();
}

// The raw request text, with the Host given.
std::string requestText(std::string const& method, std::string const& target, std::string const& host,
                        std::string const& fields, std::string const& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + fields;
    if (!body.empty() || method != "GET") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// One attacking connection to a server, over TCP or, for an HTTPS server,
// over TLS: the guard runs on the session whatever its stream, and a TLS
// client reaches it only after its handshake.
class Connection {
public:
    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Connects from the given loopback address and, for HTTPS, completes
    // the handshake (the test's certificate is self-signed: not verified).
    static Connection open(WebServer const& server, char const* sourceAddress,
                           std::chrono::steady_clock::time_point deadline) {
        // TLS writes with write(), not send(MSG_NOSIGNAL): a server that
        // closes an attacking connection must not end the test.
        static auto const ignored = std::signal(SIGPIPE, SIG_IGN);
        (void)ignored;
        Connection connection;
        connection.socket = startConnect(server.port, sourceAddress);
        if (!connection.socket) return {};
        if (server.scheme != "https") return connection;
        connection.context.reset(::SSL_CTX_new(::TLS_client_method()));
        if (!connection.context) return {};
        connection.tls.reset(::SSL_new(connection.context.get()));
        if (!connection.tls || ::SSL_set_fd(connection.tls.get(), connection.socket.get()) != 1) return {};
        ::SSL_set_mode(connection.tls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        for (;;) {
            auto const result = ::SSL_connect(connection.tls.get());
            if (result == 1) return connection;
            if (!connection.waitFor(::SSL_get_error(connection.tls.get(), result), deadline)) return {};
        }
    }

    explicit operator bool() const { return static_cast<bool>(socket); }
    int fd() const { return socket.get(); }

    // Writes all of text before the deadline; false when the connection
    // fails or the server stops reading.
    bool send(std::string_view text, std::chrono::steady_clock::time_point deadline) {
        if (!tls) return sendAll(socket.get(), text, deadline);
        while (!text.empty()) {
            auto const written =
                ::SSL_write(tls.get(), text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20)));
            if (written > 0) {
                text.remove_prefix(static_cast<std::size_t>(written));
                continue;
            }
            if (!waitFor(::SSL_get_error(tls.get(), written), deadline)) return false;
        }
        return true;
    }

    // What has come, without waiting: bytes, 0 at the end of the stream
    // (a reset or a TLS alert included), less than 0 when nothing is there.
    long receive(char* buffer, std::size_t size) {
        if (!tls) {
            for (;;) {
                auto const received = ::recv(socket.get(), buffer, size, MSG_DONTWAIT);
                if (received >= 0) return received;
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
            }
        }
        auto const received = ::SSL_read(tls.get(), buffer, static_cast<int>(size));
        if (received > 0) return received;
        auto const error = ::SSL_get_error(tls.get(), received);
        ::ERR_clear_error();
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }

    bool waitReadable(std::chrono::steady_clock::time_point deadline) const {
        if (tls && ::SSL_pending(tls.get()) > 0) return true;
        return OstrelIot::Testing::Program::waitReadable(socket.get(), deadline);
    }

    // Reads what has come until the connection ends; true when it ended
    // before the limit. What a server answered on the way is dropped.
    bool endsWithin(std::chrono::milliseconds limit) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        char buffer[16384];
        for (;;) {
            auto const received = receive(buffer, sizeof buffer);
            if (received == 0) return true;
            if (received > 0) continue;
            if (!waitReadable(deadline)) return false;
        }
    }

    // Collects what has come of an answer, without waiting.
    AnswerReader::State readAvailable(AnswerReader& reader) {
        return reader.readFrom([this](char* buffer, std::size_t size) { return receive(buffer, size); });
    }

private:
    // Waits for what TLS asked for; false on an error or past the deadline.
    bool waitFor(int error, std::chrono::steady_clock::time_point deadline) const {
        ::ERR_clear_error();
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events == 0) return false;
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd waiting{socket.get(), events, 0};
        return ::poll(&waiting, 1, static_cast<int>(left.count())) > 0;
    }

    struct FreeContext {
        void operator()(SSL_CTX* context) const { ::SSL_CTX_free(context); }
    };
    struct FreeTls {
        void operator()(SSL* tls) const { ::SSL_free(tls); }
    };
    // First, so that the socket is closed after TLS is freed.
    Socket socket;
    std::unique_ptr<SSL_CTX, FreeContext> context;
    std::unique_ptr<SSL, FreeTls> tls;
};

// One request on a fresh connection and its answer; nothing when no
// complete answer came in time.
std::optional<HttpAnswer> exchange(WebServer const& server, std::string const& request,
                                   std::chrono::milliseconds timeout, char const* sourceAddress = "127.0.0.1") {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    auto connection = Connection::open(server, sourceAddress, deadline);
    if (!connection || !connection.send(request, deadline)) return std::nullopt;
    AnswerReader reader;
    while (connection.readAvailable(reader) == AnswerReader::State::Reading) {
        if (!connection.waitReadable(deadline)) return std::nullopt;
    }
    if (reader.current() != AnswerReader::State::Complete) return std::nullopt;
    return reader.answer();
}

// A websocket opened by hand (no Origin, as a tool), for sending what no
// client library would: frames larger than the server takes, and frames
// that stop half-way. Empty when the server did not answer 101.
Connection openWebsocket(WebServer const& server, std::string const& target) {
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    auto connection = Connection::open(server, "127.0.0.1", deadline);
    std::string const upgrade = "GET " + target + " HTTP/1.1\r\nHost: " + server.ownHost() +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!connection || !connection.send(upgrade, deadline)) return {};
    // The head alone, a byte at a time: what follows it is the websocket's.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto const received = connection.receive(&c, 1);
        if (received == 1) {
            head += c;
            continue;
        }
        if (received == 0 || !connection.waitReadable(deadline)) return {};
    }
    return head.starts_with("HTTP/1.1 101") ? std::move(connection) : Connection();
}

// A masked text frame (mask 0, so the payload reads as sent) that announces
// `announced` payload bytes and carries `sent` of them.
std::string textFrame(std::size_t announced, std::size_t sent) {
    std::string frame{'\x81'};
    if (announced < 126) {
        frame += static_cast<char>(0x80 | announced);
    } else if (announced <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(announced >> 8);
        frame += static_cast<char>(announced & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((announced >> shift) & 0xFF);
    }
    frame += std::string(4, '\0');
    return frame + std::string(sent, 'a');
}

// Attacking connections of one server: from each address, a number of
// connections, each announcing a body and sending part of it.
struct BodyAttack {
    std::vector<char const*> addresses;
    std::size_t connectionsPerAddress;
    std::size_t announced;
    std::size_t sent;
};

// The attack's connections to the server, each having sent its header
// (with the further fields) and `sent` bytes of its body. A refused body
// stops being read: what is left unsent is the attacker's loss.
std::vector<Connection> openAttack(WebServer const& target, BodyAttack const& attack, std::string const& fields = {}) {
    std::vector<Connection> connections;
    auto const deadline = std::chrono::steady_clock::now() + 120s;
    std::string const head = "POST " + target.target + " HTTP/1.1\r\nHost: " + target.ownHost() + "\r\n" + JSON +
                             "\r\n" + fields + "Content-Length: " + std::to_string(attack.announced) + "\r\n\r\n";
    std::string const body(attack.sent, ' ');
    for (auto const* address : attack.addresses) {
        for (std::size_t i = 0; i < attack.connectionsPerAddress; ++i) {
            auto connection = Connection::open(target, address, deadline);
            if (!connection || !connection.send(head, deadline)) continue;
            if (!body.empty()) connection.send(body, std::min(deadline, std::chrono::steady_clock::now() + 5s));
            connections.push_back(std::move(connection));
        }
    }
    return connections;
}

class HostileGuard : public ::testing::Test {
public:
    Installation installation;
    std::unique_ptr<RunningProgram> program;
    std::uint16_t operatorHttp = 0;
    std::uint16_t operatorHttps = 0;
    std::uint16_t systemState = 0;
    std::uint16_t tagEditor = 0;
    std::uint16_t status = 0;

    // Starts the program with every web server on a port the system
    // chooses, the operator server over HTTPS too, and the tag editor
    // loaded; the settings given go to the operator server's and the
    // host's configuration.
    ::testing::AssertionResult startProgram(nlohmann::json operatorSettings = nlohmann::json::object(),
                                            nlohmann::json systemSettings = nlohmann::json::object()) {
        auto const certificate = installation.root / "cert.pem";
        auto const key = installation.root / "key.pem";
        OstrelIot::Testing::makeSelfSignedCertificate(certificate, key);
        operatorSettings["httpsEnabled"] = true;
        operatorSettings["httpsPort"] = 0;
        operatorSettings["httpsCertificateFile"] = certificate.string();
        operatorSettings["httpsKeyFile"] = key.string();
        installation.writeOperatorConfiguration(operatorSettings);
        systemSettings["systemStateHttpPort"] = "0";
        writeTextFile(installation.userData / "configuration" / "system-configuration.json", systemSettings.dump());
        writeTextFile(installation.userData / "configuration" / "global-configuration.json",
                      R"({"service_tag-editor-webserver": "0x010006"})");
        writeTextFile(installation.userData / "configuration" / "tag-editor-webserver-configuration.json",
                      R"({"httpPort": 0})");
        program = installation.start();
        if (!program->waitForLog("system: Started service tessal-webserver")) {
            return ::testing::AssertionFailure() << "the program did not start its services:\n" << program->logTail();
        }
        operatorHttp = program->operatorPort().value_or(0);
        operatorHttps = program->reportedPort("tessal-webserver: Started https server on port ").value_or(0);
        systemState = program->reportedPort("system: Started http server on port ").value_or(0);
        tagEditor = program->reportedPort("tag-editor-webserver: Started http server on port ").value_or(0);
        status = program->reportedPort("project-streamer: Started status server on port ").value_or(0);
        if (!operatorHttp || !operatorHttps || !systemState || !tagEditor || !status) {
            return ::testing::AssertionFailure() << "a server did not say its port:\n" << program->logTail();
        }
        return ::testing::AssertionSuccess();
    }

    void TearDown() override {
        if (!program) return;
        EXPECT_EQ(program->stop(), 0) << program->logTail();
    }

    std::vector<WebServer> servers() const {
        return {
            {"operator server (http)", "http", operatorHttp, "/OpenSession", "{}", "/?sessionId=1"},
            {"operator server (https)", "https", operatorHttps, "/OpenSession", "{}", "/?sessionId=1"},
            {"system-state server", "http", systemState, "/api/changePassword",
             R"({"oldPassword": "admin", "newPassword": "taken-over"})", ""},
            {"tag editor", "http", tagEditor, "/api/tagDefinition", tagDefinition("TakenOver"), "/api/tags/live"},
            {"status API", "http", status, "/api/authenticate", R"({"password": "admin"})", "", false},
        };
    }
    WebServer server(std::string const& name) const {
        for (auto const& each : servers()) {
            if (each.name == name) return each;
        }
        ADD_FAILURE() << "no server " << name;
        return {};
    }

    // The system password is still the factory's: nothing above changed it.
    ::testing::AssertionResult passwordUnchanged() const {
        auto const answer = roundTrip(
            systemState, httpRequest("POST", "/api/auth", R"({"password": "admin"})", std::string(JSON) + "\r\n"), 10s,
            "127.0.0.30");
        if (answer && answer->status == 200) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "login with the factory password: " << describe(answer);
    }

    // A well-behaved client's request that changes something, from an
    // address of its own; a server that holds no room for its body answers
    // 503.
    std::optional<HttpAnswer> wellBehavedPost(WebServer const& server) const {
        std::string target = server.target;
        std::string body = server.body;
        if (server.port == systemState) {
            // A request any client may make, that changes nothing of the
            // later attacks' targets.
            target = "/api/logout";
            body = R"({"token": "none"})";
        }
        if (server.port == tagEditor) body = tagDefinition("WellBehaved");
        return exchange(
            server,
            requestText("POST", target, server.ownHost(), std::string(JSON) + "\r\nConnection: close\r\n", body), 20s,
            "127.0.0.20");
    }
};

// Foreign hosts, with a DNS name that points at the device (a page that a
// rebound name brought into a browser sends its own name as Host and
// Origin alike): refused before any route or endpoint, on every server.
TEST_F(HostileGuard, RequestsForHostsThatAreNotTheDeviceAreRefusedOnEveryServer) {
    ASSERT_TRUE(startProgram());
    struct Attack {
        std::string name;
        std::function<bool(WebServer const&)> appliesTo;
        std::function<HttpAnswer(WebServer const&)> send;
    };
    auto const rebound = [](WebServer const& server) {
        return std::string(OTHER_SITE) + ":" + std::to_string(server.port);
    };
    std::vector<Attack> const attacks{
        {"GET of the front end", [](WebServer const&) { return true; },
         [&](WebServer const& server) {
             return OstrelIot::Testing::request("GET", server.url("/"), {}, {"-H", "Host: " + rebound(server)});
         }},
        {"state change from the rebound page", [](WebServer const&) { return true; },
         [&](WebServer const& server) {
             return OstrelIot::Testing::request(
                 "POST", server.url(server.target), server.body,
                 {"-H", "Host: " + rebound(server), "-H", "Origin: http://" + rebound(server), "-H", JSON});
         }},
        // The target's own host name, in absolute form, is the request's host
        // whatever the Host field says.
        {"absolute target for another host", [](WebServer const&) { return true; },
         [&](WebServer const& server) {
             return OstrelIot::Testing::request(
                 "GET", server.url("/"), {},
                 {"--request-target", "http://" + rebound(server) + "/", "-H", "Host: " + server.ownHost()});
         }},
        {"websocket of the rebound page", [](WebServer const& server) { return !server.websocket.empty(); },
         [&](WebServer const& server) {
             return OstrelIot::Testing::request(
                 "GET", server.url(server.websocket), {},
                 {"-H", "Host: " + rebound(server), "-H", "Origin: http://" + rebound(server), "-H",
                  "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
                 10s);
         }},
    };
    for (auto const& server : servers()) {
        for (auto const& attack : attacks) {
            if (!attack.appliesTo(server)) continue;
            auto const answer = attack.send(server);
            EXPECT_EQ(answer.status, 421) << server.name << ", " << attack.name << ": " << answer.head;
        }
        // The device's own names still pass.
        for (auto const* host : {"127.0.0.1", "localhost", "[::1]"}) {
            auto const answer = OstrelIot::Testing::request(
                "GET", server.url("/"), {}, {"-H", std::string("Host: ") + host + ":" + std::to_string(server.port)});
            EXPECT_NE(answer.status, 421) << server.name << " refused its own name " << host;
            EXPECT_NE(answer.status, 0) << server.name << " did not answer for " << host;
        }
    }
    EXPECT_TRUE(passwordUnchanged());
}

// A Host or Origin that two readers could read as two different hosts is
// refused as malformed by every server, for a request and for a websocket
// upgrade alike: the check is the web layer's, whatever the server.
TEST_F(HostileGuard, MalformedHostsAndOriginsAreRefusedOnEveryServerAndWebsocket) {
    ASSERT_TRUE(startProgram());
    for (auto const& server : servers()) {
        auto const own = server.ownHost();
        std::vector<std::string> const malformed{
            "Host: 127.0.0.1:" + std::to_string(server.port) + ":1\r\n",
            "Host: user@" + own + "\r\n",
            "Host: " + own + ", " + OTHER_SITE + "\r\n",
            "Host: " + own + "\r\nHost: " + OTHER_SITE + "\r\n",
            "Host: " + own + "\r\nOrigin: http://" + own + "/\r\n",
            "Host: " + own + "\r\nOrigin: http://" + own + "\r\nOrigin: http://" + OTHER_SITE + "\r\n",
        };
        std::string const upgrade =
            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        for (auto const& fields : malformed) {
            auto const plain = "GET / HTTP/1.1\r\n" + fields + "Connection: close\r\n\r\n";
            auto const answer = exchange(server, plain, 20s);
            EXPECT_EQ(answer ? answer->status : 0, 400) << server.name << ": " << plain;
            if (server.websocket.empty()) continue;
            auto const websocket = "GET " + server.websocket + " HTTP/1.1\r\n" + fields + upgrade + "\r\n";
            auto const refused = exchange(server, websocket, 20s);
            EXPECT_EQ(refused ? refused->status : 0, 400) << server.name << ": " << websocket;
        }
    }
    EXPECT_TRUE(passwordUnchanged());
}

// A page of another site in an operator's browser: it can send forms and
// text to any server without the browser asking first, with its Origin and
// Referer. Refused before any route on every server a browser reaches; the
// status API, whose client is a tool, refuses another site's page too.
TEST_F(HostileGuard, PagesOfOtherSitesCannotChangeStateOnAnyServer) {
    ASSERT_TRUE(startProgram());
    struct Attack {
        std::string name;
        std::vector<std::string> fields;
        int status;
        std::vector<std::string> servers;
    };
    std::string const page = std::string("http://") + OTHER_SITE;
    std::vector<Attack> const attacks{
        // The tag editor refused these before; it is in the table below.
        {"text from another site's page",
         {"-H", "Origin: " + page, "-H", "Content-Type: text/plain"},
         403,
         {"operator server (http)", "operator server (https)", "system-state server", "status API"}},
        {"JSON from a page whose browser sends only the Referer",
         {"-H", "Referer: " + page + "/index.html", "-H", JSON},
         403,
         {"operator server (http)", "operator server (https)", "system-state server", "tag editor", "status API"}},
        {"a form without Origin (a browser that sends none)",
         {"-H", "Content-Type: application/x-www-form-urlencoded"},
         415,
         {"operator server (http)", "operator server (https)", "system-state server"}},
    };
    for (auto const& attack : attacks) {
        for (auto const& name : attack.servers) {
            auto const target = server(name);
            auto const answer =
                OstrelIot::Testing::request("POST", target.url(target.target), target.body, attack.fields);
            EXPECT_EQ(answer.status, attack.status) << name << ", " << attack.name << ": " << answer.head;
        }
    }
    EXPECT_TRUE(passwordUnchanged());
    auto const list = OstrelIot::Testing::request("GET", server("tag editor").url("/api/tagDefinitions"));
    EXPECT_EQ(list.body.find("TakenOver"), std::string::npos) << "a page of another site created a tag";
}

// Websocket messages past what a server takes, and a frame that stops
// half-way: the websocket ends, on every server with websockets.
TEST_F(HostileGuard, WebsocketMessagesAreBoundedOnEveryServerThatTakesThem) {
    ASSERT_TRUE(startProgram());
    OperatorSession session(operatorHttp);
    ASSERT_TRUE(session) << "no operator session";
    auto operatorServer = server("operator server (http)");
    operatorServer.websocket = "/?sessionId=" + std::to_string(*session.id);
    auto operatorHttpsServer = server("operator server (https)");
    operatorHttpsServer.websocket = operatorServer.websocket;
    for (auto const& each : {operatorServer, operatorHttpsServer, server("tag editor")}) {
        // 16 KiB: four times what the front ends ever send, and far below
        // what held 1 GB in 64 sockets before.
        auto large = openWebsocket(each, each.websocket);
        ASSERT_TRUE(large) << each.name << ": the websocket did not open";
        large.send(textFrame(16 * 1024, 16 * 1024), std::chrono::steady_clock::now() + 20s);
        EXPECT_TRUE(large.endsWithin(30s)) << each.name << " kept a websocket that sent 16 KiB";

        // The body's idle time (5 s) for a frame that stops; the limit
        // leaves room for a loaded machine.
        auto half = openWebsocket(each, each.websocket);
        ASSERT_TRUE(half) << each.name << ": the websocket did not open";
        half.send(textFrame(100, 10), std::chrono::steady_clock::now() + 20s);
        EXPECT_TRUE(half.endsWithin(25s)) << each.name << " kept a websocket whose frame stopped half-way";
    }
}

// Connections that announce the largest body and then send nothing, many
// of them: they hold nothing, everybody else's requests go on, and they
// are dropped after the idle time of a body.
TEST_F(HostileGuard, AnnouncedBodiesHoldNothingAndIdleBodiesAreDropped) {
    ASSERT_TRUE(startProgram());
    struct Row {
        std::string server;
        BodyAttack attack;
    };
    // Each as many as filled the server's budget before: the operator
    // server's from four addresses, as its per-address cap allowed.
    std::vector<Row> const rows{
        {"operator server (http)", {{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 33, 512 * 1024, 0}},
        {"operator server (https)", {{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 33, 512 * 1024, 0}},
        {"system-state server", {{"127.0.0.2"}, 5, 16 * 1024 * 1024, 0}},
        {"tag editor", {{"127.0.0.2"}, 5, 16 * 1024 * 1024, 0}},
        {"status API", {{"127.0.0.2"}, 17, 64 * 1024, 0}},
    };
    for (auto const& row : rows) {
        auto const target = server(row.server);
        auto attackers = openAttack(target, row.attack, "Expect: 100-continue\r\n");
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        // Every announcement has been judged once each connection has its
        // first answer (100 to go on, or a refusal).
        for (auto& connection : attackers) {
            AnswerReader reader;
            while (connection.readAvailable(reader) == AnswerReader::State::Reading && !reader.statusArrived()) {
                if (!connection.waitReadable(deadline)) break;
            }
        }
        auto const answer = wellBehavedPost(target);
        EXPECT_TRUE(answer && answer->status != 503 && answer->status != 0)
            << row.server << ": a well-behaved request beside " << attackers.size()
            << " announced bodies was answered with " << describe(answer);
        // A body that does not come is dropped after the header's time
        // (5 s), not after the 30 s it had before; the limit leaves room for
        // a loaded machine.
        std::size_t kept = 0;
        auto const limit = std::chrono::steady_clock::now() + 20s;
        for (auto& connection : attackers) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            if (!connection.endsWithin(std::max(left, 1ms))) ++kept;
        }
        EXPECT_EQ(kept, 0u) << row.server << " kept idle bodies open past 20 s";
    }
}

// Bodies that really come, from few addresses: one address holds at most
// its share of the body budget, and everybody else's requests go on.
TEST_F(HostileGuard, OneAddressHoldsOnlyItsShareOfTheBodyBudget) {
    ASSERT_TRUE(startProgram());
    struct Row {
        std::string server;
        BodyAttack attack;
    };
    // Each one body more than the server's budget holds, all but the last
    // byte of each sent.
    std::vector<Row> const rows{
        {"operator server (http)",
         {{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 33, 512 * 1024, 512 * 1024 - 1}},
        {"operator server (https)",
         {{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 33, 512 * 1024, 512 * 1024 - 1}},
        {"tag editor", {{"127.0.0.2"}, 5, 16 * 1024 * 1024, 16 * 1024 * 1024 - 1}},
        {"status API", {{"127.0.0.2"}, 17, 64 * 1024, 64 * 1024 - 1}},
    };
    for (auto const& row : rows) {
        auto const target = server(row.server);
        auto attackers = openAttack(target, row.attack);
        // Once an attacker is refused (503) the server holds what it lets
        // the attack hold.
        bool const refused = eventually(
            [&] {
                for (auto& connection : attackers) {
                    AnswerReader reader;
                    connection.readAvailable(reader);
                    if (auto const answer = reader.answer(); answer && answer->status == 503) return true;
                }
                return false;
            },
            60s);
        EXPECT_TRUE(refused) << row.server << ": no attacking body was refused";
        auto const answer = wellBehavedPost(target);
        EXPECT_TRUE(answer && answer->status != 503 && answer->status != 0)
            << row.server << ": a well-behaved request beside " << attackers.size() << " bodies from "
            << row.attack.addresses.size() << " addresses was answered with " << describe(answer);
    }
}

// Slow bodies on every server at once, from a dozen addresses: each server's
// budget is a share of the process's, so that together they hold no more
// than it. Each server's own budget alone let the four servers (five with
// the operator's HTTPS) hold their sum: +71 MB from 12 addresses.
TEST_F(HostileGuard, SlowBodiesOnEveryServerAtOnceHoldOnlyTheProcesssBudget) {
    ASSERT_TRUE(startProgram());
    std::vector<char const*> addresses;
    std::vector<std::string> names;
    for (int i = 2; i < 14; ++i) names.push_back("127.0.0." + std::to_string(i));
    for (auto const& name : names) addresses.push_back(name.c_str());
    struct Row {
        std::string server;
        BodyAttack attack;
    };
    std::vector<Row> const rows{
        {"operator server (http)", {addresses, 4, 512 * 1024, 512 * 1024 - 1}},
        {"operator server (https)", {addresses, 4, 512 * 1024, 512 * 1024 - 1}},
        {"tag editor", {addresses, 2, 2 * 1024 * 1024, 2 * 1024 * 1024 - 1}},
        {"system-state server", {addresses, 2, 64 * 1024, 64 * 1024 - 1}},
        {"status API", {addresses, 2, 64 * 1024, 64 * 1024 - 1}},
    };
    auto const before = program->residentKiB();
    std::vector<std::vector<Connection>> attacks;
    for (auto const& row : rows) attacks.push_back(openAttack(server(row.server), row.attack));
    // The servers have read what they take once every attacking connection
    // is answered 503 or its body was taken whole but for its last byte.
    auto const grown = program->residentKiB() - before;
    std::cout << "resident memory grew by " << grown / 1024 << " MiB with slow bodies on every server" << std::endl;
    EXPECT_LE(grown, 64 * 1024);
    for (auto const& row : rows) {
        auto const answer = wellBehavedPost(server(row.server));
        EXPECT_TRUE(answer && answer->status != 503 && answer->status != 0)
            << row.server << ": a well-behaved request beside the attack was answered with " << describe(answer);
    }
}

// One address opens as many connections as a server takes: it gets half,
// and another address still gets in. The operator and system-state servers
// are set so that their per-address setting allows all of them.
TEST_F(HostileGuard, NoAddressTakesMoreThanHalfOfAServersConnections) {
    ASSERT_TRUE(startProgram({{"maxConnections", 16}, {"maxConnectionsPerAddress", 16}},
                             {{"systemStateMaxConnections", 16}, {"systemStateMaxConnectionsPerAddress", 16}}));
    struct Row {
        std::string server;
        std::size_t cap;
        std::string probe;
    };
    std::vector<Row> const rows{
        {"operator server (http)", 16, "/"},
        {"operator server (https)", 16, "/"},
        {"system-state server", 16, "/api/version"},
        {"status API", 64, "/api/heartbeat"},
    };
    for (auto const& row : rows) {
        auto const target = server(row.server);
        std::vector<Connection> held;
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        for (std::size_t i = 0; i < row.cap; ++i) {
            // A header that never ends: held for the header's time. Those
            // past the address's share are closed at once (over TLS, before
            // their handshake ends).
            auto connection = Connection::open(target, "127.0.0.2", deadline);
            if (connection && connection.send("GET / HTTP/1.1\r\n", deadline)) held.push_back(std::move(connection));
        }
        // Accepted in the order they came: after every held one.
        auto const answer = exchange(
            target, requestText("GET", row.probe, target.ownHost(), "Connection: close\r\n", {}), 20s, "127.0.0.3");
        EXPECT_TRUE(answer && answer->status == 200) << row.server << ": another address beside " << held.size()
                                                     << " connections from one got " << describe(answer);
    }
}

// Seconds of JSON parsing on the host's system loop, before any login: the
// system-state server takes no body larger than its routes need.
TEST_F(HostileGuard, TheSystemStateServerTakesNoBodyLargerThanItsRoutesNeed) {
    ASSERT_TRUE(startProgram());
    std::string body = "[";
    while (body.size() < 1024 * 1024) body += "{},";
    body += "{}]";
    auto const answer = roundTrip(systemState,
                                  requestText("POST", "/api/auth", "127.0.0.1:" + std::to_string(systemState),
                                              std::string(JSON) + "\r\nConnection: close\r\n", body),
                                  30s);
    EXPECT_TRUE(answer && answer->status == 413) << describe(answer);
    auto const version = roundTrip(systemState, httpRequest("GET", "/api/version"), 10s);
    EXPECT_TRUE(version && version->status == 200) << describe(version);
}

// The reader of the program's log goes away (a pager quit, a pipe into
// "head"): the program goes on and stops as asked, instead of dying of
// SIGPIPE at its next line.
TEST_F(HostileGuard, ALogReaderThatGoesAwayEndsNothing) {
    auto const fifo = installation.root / "log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess process({"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", fifo.string(), "env",
                          "HOME=" + installation.home.string(), OSTREL_IOT_PROGRAM, "-u",
                          installation.userData.string(), "-p", installation.projects.string(), "-d",
                          installation.databases.string()});
    Socket reader(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    // Read until the host has started its services, then go away.
    std::string log;
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (log.find("system: Started service tessal-webserver") == std::string::npos) {
        ASSERT_TRUE(waitReadable(reader.get(), deadline)) << "the host did not start its services:\n" << log;
        char buffer[4096];
        auto const received = ::read(reader.get(), buffer, sizeof buffer);
        ASSERT_GT(received, 0) << "the log ended early:\n" << log;
        log.append(buffer, static_cast<std::size_t>(received));
    }
    reader.reset();
    process.signal(SIGTERM);
    auto const ended = process.wait(30s);
    ASSERT_TRUE(ended) << "the program did not stop";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0)
        << (WIFSIGNALED(*ended) ? "killed by signal " + std::to_string(WTERMSIG(*ended))
                                : "exit code " + std::to_string(WEXITSTATUS(*ended)));
}

}  // namespace
