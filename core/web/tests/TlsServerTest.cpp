/*
 * Checks a server's TLS side from outside: which protocol versions it accepts, how it reports bad
 * certificate or key files, and that the plain variant starts without them. One self-signed pair
 * is written before the first test and shared by the suite, while each test gets an event loop of
 * its own. Plain requests go through the shared HTTP client, handshakes of a fixed version through
 * the openssl command.
 */
#include "WebTestSupport.hpp"

#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"
#include "ostrel/web/Server.hpp"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;

namespace {

class TlsServerTest : public ::testing::Test {
protected:
    // Runs once for the suite, so files() is usable only between this and TearDownTestSuite, which
    // deletes the directory object.
    static void SetUpTestSuite() {
        certificates = new OstrelIot::Testing::TempDirectory;
        OstrelIot::Testing::makeSelfSignedCertificate(*certificates / "cert.pem", *certificates / "key.pem",
                                                      "localhost", OstrelIot::Testing::KeyKind::Rsa2048);
    }
    static void TearDownTestSuite() { delete certificates; }

    static TlsFiles files() { return {(*certificates / "cert.pem").string(), (*certificates / "key.pem").string()}; }

    // The text of the error the server's construction fails with.
    std::string constructionError(TlsFiles const& tls) {
        try {
            // Only construction matters here: the server is never started, and without an
            // exception it is destroyed at once.
            HttpsServer server(loop.context(), {}, tls);
        } catch (boost::system::system_error const& e) {
            return e.what();
        }
        return "no error";
    }

    // The empty standard input ends s_client after the handshake, so the exit code tells whether
    // that succeeded; stderr is joined in so that the tests can search it for alerts.
    CommandResult openssl(std::uint16_t port, std::string const& options) {
        return runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                          " </dev/null 2>&1");
    }

    static inline OstrelIot::Testing::TempDirectory* certificates = nullptr;
    EventLoop loop;
};

TEST_F(TlsServerTest, AnswersRoutesOverTls12AndNewerOnly) {
    HttpsServer server(loop.context(), ServerSettings{.logName = "web-test"}, files());
    server.routes().add("^/hello$", "GET",
                        [](Request const& q, Response& r) { r.answer(200, "hi " + q.remoteAddress); });
    auto port = server.start(0);
    auto url = "https://127.0.0.1:" + std::to_string(port);

    EXPECT_EQ(wire(request("GET", url + "/hello")), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhi 127.0.0.1");
    EXPECT_EQ(wire(request("GET", url + "/nothing")),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n\r\n"
              "there is no such route");

    auto tls12 = openssl(port, "-tls1_2");
    EXPECT_EQ(tls12.exitCode, 0) << tls12.output;
    EXPECT_NE(tls12.output.find("Protocol  : TLSv1.2"), std::string::npos) << tls12.output;
    auto tls13 = openssl(port, "-tls1_3");
    EXPECT_EQ(tls13.exitCode, 0) << tls13.output;

    // The lowered security level keeps the client from refusing TLS 1.1
    // itself, so the refusal below is the server's.
    auto tls11 = openssl(port, "-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'");
    EXPECT_NE(tls11.exitCode, 0) << tls11.output;
    EXPECT_NE(tls11.output.find("alert protocol version"), std::string::npos) << tls11.output;
    // A refused handshake must not keep the server from answering the next client.
    EXPECT_EQ(request("GET", url + "/hello").body, "hi 127.0.0.1");
}

TEST_F(TlsServerTest, CertificateAndKeyErrorsNameTheFailingStep) {
    auto missing = (*certificates / "missing.pem").string();
    // A readable PEM file that holds a certificate but no private key.
    auto notAKey = (*certificates / "cert.pem").string();
    struct Case {
        TlsFiles tls;
        std::string start;
    };
    Case const cases[] = {
        {{missing, files().privateKeyFile}, "use_certificate_chain_file: "},
        {{"", files().privateKeyFile}, "use_certificate_chain_file: "},
        {{files().certificateChainFile, missing}, "use_private_key_file: "},
        {{files().certificateChainFile, ""}, "use_private_key_file: "},
        {{files().certificateChainFile, notAKey}, "use_private_key_file: "},
    };
    for (auto const& c : cases) {
        auto text = constructionError(c.tls);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix check; "no error" gives npos and fails it.
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    }
}

TEST_F(TlsServerTest, APlainServerIgnoresTheFiles) {
    HttpServer server(loop.context(), {}, TlsFiles{"missing.pem", "missing.pem"});
    // Port 0 lets the system choose, and start returns the port chosen.
    EXPECT_NE(server.start(0), 0);
}

}  // namespace
