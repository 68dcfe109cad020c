// The HTTPS server beside the HTTP server, with a certificate made by openssl.
#include "OperatorServerFixture.hpp"
#include "SessionIds.hpp"
#include "ostrel/testing/PortHold.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver::Testing;

namespace {

// Runs the operator webserver with its HTTPS server beside the HTTP server, on a self-signed
// certificate made in a temporary directory. The first test takes one session through files, tag
// registration, push and tag writes over TLS, and checks what the two servers share and what each
// keeps for itself. The second makes the HTTPS start fail in two ways and checks that HTTP still
// serves, using a listening socket as the occupied port and a raw-socket client that sends
// requests during the restarts. The certificate must be made before a server start that is to load
// it, and HTTPS addresses can be built only after the start.
class OperatorHttps : public OperatorServerTest {
protected:
    OstrelIot::Testing::TempDirectory certificates;
    // Both paths are built from the directory above, so it must stay declared before them: members
    // are initialised in the order of their declaration.
    std::string const certificate = (certificates / "server.crt").string();
    std::string const key = (certificates / "server.key").string();

    void makeCertificate() {
        // -nodes leaves the key without a passphrase, so the server can load it unattended.
        auto const made = OstrelIot::Testing::runCommand(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + shellQuoted(key) +
            " -out " + shellQuoted(certificate) + " 2>/dev/null");
        ASSERT_EQ(made.exitCode, 0);
    }
    // Reads the port at the time of the call: the tests configure port 0, so the real number is
    // known only once the server has started.
    std::string httpsUrl(std::string const& path) const {
        return "https://127.0.0.1:" + std::to_string(httpsPort) + path;
    }
};

TEST_F(OperatorHttps, SessionsFilesAndPushOverHttpsAndWss) {
    makeCertificate();
    OstrelIot::Testing::writeTextFile(visualisation() / "index.htm", "<p>main</p>");
    startServer(
        {{"httpsEnabled", true}, {"httpsPort", 0}, {"httpsCertificateFile", certificate}, {"httpsKeyFile", key}});
    ASSERT_TRUE(web->started()) << log.dump();
    ASSERT_NE(httpsPort, 0);
    EXPECT_TRUE(log.contains("tessal-webserver: Started https server on port " + std::to_string(httpsPort)))
        << "the port bound, not the 0 configured";

    auto const page = request("GET", httpsUrl("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>main</p>");

    auto const opened = request("POST", httpsUrl("/OpenSession"), "{}");
    // The answer's "d" is a string that itself holds JSON, hence the second parse.
    auto const information = nlohmann::json::parse(opened.json().at("d").get<std::string>());
    // A session is told the port of the server that opened it, so its websocket goes to the same
    // server.
    EXPECT_EQ(information.at("serverWebSocketPort"), httpsPort);
    auto const session = information.at("sessionId").get<std::uint64_t>();
    auto const plainSession = openSession();
    EXPECT_NE(session, plainSession) << "ids are unique across both servers";
    EXPECT_EQ(request("POST", url("/RegisterTags"), R"({"tagIds":[]})", {"-H", "sessionid: " + std::to_string(session)})
                  .status,
              400)
        << "each server keeps its own sessions";

    auto const headers = std::vector<std::string>{"-H", "sessionid: " + std::to_string(session)};
    EXPECT_EQ(request("POST", httpsUrl("/RegisterTags"), R"({"tagIds":["2_1_0"]})", headers).status, 200);
    // The certificate is self-signed, so the websocket client must be told not to verify it.
    OperatorWebsocket socket("wss://127.0.0.1:" + std::to_string(httpsPort) + "/?sessionId=" + std::to_string(session),
                             {"--insecure"});
    EXPECT_EQ(socket.next()["event"], "open");
    // The tag was registered before the websocket opened; its current value still arrives as the
    // first message.
    EXPECT_EQ(socket.next()["data"],
              R"({"options":{"tagValues":[{"Error":1,"UniqueId":"2_1_0","Value":1.5}]},"type":"tagUpdate"})");
    EXPECT_EQ(request("POST", httpsUrl("/WriteTag"), R"({"tagId":"2_1_0","value":-2.5})", headers).status, 200);
    EXPECT_EQ(socket.next()["data"],
              R"({"options":{"tagValues":[{"Error":1,"UniqueId":"2_1_0","Value":-2.5}]},"type":"tagUpdate"})");

    // One session was opened over HTTPS and one over HTTP, which makes two.
    auto const listed = webService().getCurrentSessionInformation();
    EXPECT_EQ(listed.size(), 2u) << "the sessions of both servers";
    // The number the client holds is a key; the service removes by the id derived from it. The
    // removal also closes the session's websocket, with code 1008 (policy violation).
    webService().removeSession(TessalWebserver::SessionIds::idOfKey(session));
    EXPECT_EQ(socket.nextEnd()["code"], 1008);
}

// A port of the loopback address that the object listens on while it lives.
class LoopbackPort {
public:
    // The port in the address stays 0, so the system picks a free one at the bind, and getsockname
    // then tells which. Connections are never accepted; the socket only occupies the port.
    LoopbackPort() : descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(descriptor, reinterpret_cast<sockaddr const*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(address.sin_port);
        ::listen(descriptor, 1);
    }
    ~LoopbackPort() {
        if (descriptor >= 0) ::close(descriptor);
    }
    std::uint16_t port() const { return boundPort; }

private:
    // Owned by the object and closed in its destructor, so an object stays where it was made and
    // is not copied.
    int descriptor;
    std::uint16_t boundPort = 0;
};

// One request on a fresh connection; false when the port takes no connection.
bool openSessionOn(std::uint16_t port) {
    int const socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Limits the wait for an answer to two seconds, so that a server stopping in the middle of a
    // request cannot block the client thread and the join that waits for it.
    timeval const patience{2, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const connected = ::connect(socket, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0;
    if (connected) {
        // Content-Length 2 is the length of the body "{}". The send uses MSG_NOSIGNAL because a
        // connection closed by a stopping server would otherwise raise SIGPIPE and end the test
        // program.
        std::string const text = "POST /OpenSession HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
        ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        char answer[256];
        ::recv(socket, answer, sizeof(answer), 0);
    }
    ::close(socket);
    // Tells only whether the connection was made; the answer is waited for but not examined.
    return connected;
}

}  // namespace

// Each transport on its own: when the HTTPS server cannot start (a
// certificate that cannot be loaded, a port another program holds), its line
// names the port and why, and the HTTP server serves, also while a client
// keeps sending requests through the service's restarts (ThreadSanitizer
// sees the servers stop before their handlers go).
TEST_F(OperatorHttps, AnHttpsServerThatCannotStartLeavesTheHttpServerServing) {
    makeCertificate();
    // Lives to the end of the test, so the port is still taken at each of the ten starts of its
    // case.
    LoopbackPort const busy;
    struct Case {
        std::string name;
        ConfigurationMap https;
        std::string port;
        std::string error;
    };
    // The port text is the one expected in the log line: with 0 configured and nothing bound, the
    // line says 0.
    std::vector<Case> const cases{
        {"missing certificate",
         {{"httpsPort", 0}, {"httpsCertificateFile", (certificates / "missing.crt").string()}, {"httpsKeyFile", key}},
         "0", "use_certificate_chain_file"},
        {"port in use",
         {{"httpsPort", busy.port()}, {"httpsCertificateFile", certificate}, {"httpsKeyFile", key}},
         std::to_string(busy.port()), "bind: Address already in use"},
    };
    for (auto const& testCase : cases) {
        // Held while the case runs, so that nothing else takes the port
        // between the server's starts; the server binds beside the hold.
        OstrelIot::Testing::PortHold const httpPortHold(0);
        auto const httpPort = httpPortHold.port();
        std::atomic<bool> done{false};
        // Results are ignored here, since a connection may fail while the server is between two
        // starts.
        std::thread client([&] {
            while (!done) openSessionOn(httpPort);
        });
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto configuration = testCase.https;
            configuration["httpsEnabled"] = true;
            configuration["httpPort"] = httpPort;
            startServer(configuration);
            // The service counts as started although its HTTPS server failed. The checks up to the
            // join are EXPECT, not ASSERT: an early return would destroy a running thread object,
            // which terminates the program.
            EXPECT_TRUE(web->started()) << testCase.name << log.dump();
            EXPECT_EQ(webService().getHttpPort(), httpPort) << testCase.name;
        }
        // Must come before the join, as the client loops until it sees the flag.
        done = true;
        client.join();
        // Ten starts give ten lines of each kind; the log is cleared after each case, so the
        // counts do not add up across cases.
        EXPECT_EQ(log.count("tessal-webserver: Started http server on port " + std::to_string(httpPort)), 10u)
            << testCase.name;
        EXPECT_EQ(log.count("tessal-webserver: Couldn't start https server on port " + testCase.port + ". Error: "),
                  10u)
            << log.dump();
        EXPECT_TRUE(log.contains(testCase.error)) << log.dump();
        EXPECT_TRUE(openSessionOn(httpPort)) << testCase.name << ": the HTTP server serves";
        log.clear();
    }

    // The same service starts once the settings are mended.
    startServer(
        {{"httpsEnabled", true}, {"httpsPort", 0}, {"httpsCertificateFile", certificate}, {"httpsKeyFile", key}});
    EXPECT_TRUE(web->started()) << log.dump();
    EXPECT_EQ(request("GET", httpsUrl("/")).status, 200);
}
