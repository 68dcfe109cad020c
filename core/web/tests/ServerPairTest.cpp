/*
 * Starts an HTTP and an HTTPS server as one pair and checks through curl which of them answers.
 * The fixture builds, fills and starts the pair on the event loop, and hands a thrown error back
 * to the test as a value. The tests cover both transports serving, one failing while the other
 * serves, and transports that are switched off. They share one self-signed certificate, made once
 * for the suite.
 */
#include "WebTestSupport.hpp"

#include "ostrel/testing/TempDirectory.hpp"
#include "ostrel/testing/TestCertificate.hpp"
#include "ostrel/web/ServerPair.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace OstrelIot::Web;
using namespace OstrelIot::Web::Testing;
namespace asio = boost::asio;

namespace {

class ServerPairTest : public ::testing::Test {
protected:
    // The directory is held by pointer so that the suite hooks decide its lifetime: the files
    // exist before the first test and go after the last.
    static void SetUpTestSuite() {
        certificates = new OstrelIot::Testing::TempDirectory;
        OstrelIot::Testing::makeSelfSignedCertificate(*certificates / "cert.pem", *certificates / "key.pem");
    }
    static void TearDownTestSuite() { delete certificates; }

    static ServerPairSettings both() {
        ServerPairSettings settings;
        settings.httpsEnabled = true;
        settings.tls = {(*certificates / "cert.pem").string(), (*certificates / "key.pem").string()};
        return settings;
    }

    // One handler set on each server of the pair.
    static void installHello(ServerPair& pair) {
        // The auto parameter lets one body register the route on each server, whatever its type.
        pair.forEach([](auto& server) {
            server.routes().add("^/hello$", "GET", [](Request const&, Response& r) { r.answer(200, "hi"); });
        });
    }

    // The pair's failure, or nothing when it started.
    std::optional<ServerPairError> failureOf(ServerPairSettings const& settings) {
        std::optional<ServerPairError> failure;
        loop.runOnLoop([&] {
            // The error is caught inside the loop's callback and copied out, so the test can
            // inspect it on its own thread. Other exception types are not turned into a result.
            try {
                // The new pair is constructed before the assignment destroys an old one. A test
                // that calls this twice resets pair first, so that two pairs do not overlap.
                pair = std::make_unique<ServerPair>(loop.context(), settings);
                // Routes go in before start, so no request can reach a listening server that lacks
                // them.
                installHello(*pair);
                pair->start();
            } catch (ServerPairError const& error) {
                failure = error;
            }
        });
        return failure;
    }

    static inline OstrelIot::Testing::TempDirectory* certificates = nullptr;
    EventLoop loop;
    std::unique_ptr<ServerPair> pair;

    void TearDown() override {
        // The pair is destroyed on the loop while the loop still exists, also after a failed
        // ASSERT.
        loop.runOnLoop([this] { pair.reset(); });
    }
};

TEST_F(ServerPairTest, ServesOneHandlerSetOnBothTransports) {
    ASSERT_FALSE(failureOf(both()));
    ASSERT_NE(pair->httpPort(), 0);
    ASSERT_NE(pair->httpsPort(), 0);
    EXPECT_EQ(runCommand("curl -s http://127.0.0.1:" + std::to_string(pair->httpPort()) + "/hello").output, "hi");
    // The -k makes curl accept the self-signed certificate.
    EXPECT_EQ(runCommand("curl -s -k https://127.0.0.1:" + std::to_string(pair->httpsPort()) + "/hello").output, "hi");

    pair->stop();
    EXPECT_NE(runCommand("curl -s -m 5 http://127.0.0.1:" + std::to_string(pair->httpPort()) + "/hello").exitCode, 0);
}

// A transport that fails (a certificate that cannot be loaded, a port
// another program holds) is left out and reported, the other serves.
TEST_F(ServerPairTest, EachOnItsOwnLeavesOutOnlyTheTransportThatFails) {
    asio::io_context context;
    // Port 0 lets the system pick a free port, and the acceptor holds it until the test ends, so a
    // server told to use it cannot bind.
    asio::ip::tcp::acceptor taken(context, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    auto const takenPort = taken.local_endpoint().port();

    struct Case {
        char const* what;
        ServerPairSettings settings;
        char const* failed;
        ServerPairError::Step step;
    };
    auto badFiles = both();
    badFiles.tls.privateKeyFile = (*certificates / "missing.pem").string();
    auto httpsTaken = both();
    httpsTaken.httpsPort = takenPort;
    auto httpTaken = both();
    httpTaken.httpPort = takenPort;
    Case const cases[] = {
        {"the key cannot be loaded", badFiles, "https", ServerPairError::Step::Build},
        {"HTTPS cannot bind", httpsTaken, "https", ServerPairError::Step::Listen},
        {"HTTP cannot bind", httpTaken, "http", ServerPairError::Step::Listen},
    };
    for (auto const& c : cases) {
        ASSERT_FALSE(failureOf(c.settings)) << c.what << ": nothing is thrown";
        ASSERT_EQ(pair->failures().size(), 1u) << c.what;
        auto const& failure = pair->failures().front();
        EXPECT_STREQ(failure.protocol(), c.failed) << c.what;
        EXPECT_EQ(failure.step(), c.step) << c.what;
        EXPECT_NE(std::string(failure.what()), "") << c.what;
        bool const httpFailed = std::string(c.failed) == "http";
        // A transport that was left out reports port 0. When https failed, httpFailed is false, so
        // httpPort() must be nonzero and httpsPort() must be 0.
        EXPECT_EQ(pair->httpPort() == 0, httpFailed) << c.what;
        EXPECT_EQ(pair->httpsPort() == 0, !httpFailed) << c.what;
        auto const url = httpFailed ? "https://127.0.0.1:" + std::to_string(pair->httpsPort()) + "/hello"
                                    : "http://127.0.0.1:" + std::to_string(pair->httpPort()) + "/hello";
        EXPECT_EQ(runCommand("curl -s -k -m 10 " + url).output, "hi") << c.what;
        loop.runOnLoop([this] { pair.reset(); });
    }
}

TEST_F(ServerPairTest, BuildsOnlyTheEnabledTransports) {
    ServerPairSettings plain;
    ASSERT_FALSE(failureOf(plain));
    EXPECT_NE(pair->http(), nullptr);
    EXPECT_EQ(pair->https(), nullptr);
    EXPECT_EQ(pair->httpsPort(), 0);

    // HTTPS is off by default, as the first half shows, so this disables both. An empty pair
    // starts without an error.
    ServerPairSettings none;
    none.httpEnabled = false;
    loop.runOnLoop([this] { pair.reset(); });
    ASSERT_FALSE(failureOf(none));
    EXPECT_TRUE(pair->empty());
}

}  // namespace
