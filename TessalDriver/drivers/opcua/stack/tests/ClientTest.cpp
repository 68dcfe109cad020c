// The client against a real OPC UA server: node-opcua, started by the tests
// on loopback.
#include "ostrel/testing/OpcUaMisbehavingPeers.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"
#include "ostrel/opcua/OpcUaClient.hpp"

#include "ostrel/core/EncryptionFileReader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <tuple>

namespace OstrelIot::OpcUa {
namespace {

using B = BuiltinType;
// The server decides at which index this URI sits, so tests look the index up through
// testNamespace instead of fixing a number.
constexpr char const* TEST_NAMESPACE = "urn:ostrel:test";

struct StateChange {
    SecureChannelState channel;
    SessionState session;
    StatusCode status;
};

// Records every state change the client reports.
struct StateLog {
    std::vector<StateChange> changes;
    // Goes through the client's live config, so a log can also be attached after connecting and
    // then sees just the later changes. It replaces a callback set before, and as the lambda keeps
    // this, the log must stay where it is.
    void attach(OpcUaClient& client) {
        client.config().stateCallback = [this](SecureChannelState channel, SessionState session, StatusCode status) {
            changes.push_back({channel, session, status});
        };
    }
    // Searches the whole history rather than the last entry, so a later change cannot hide that
    // the channel was closed once.
    bool sawChannelClosed() const {
        for (auto const& change : changes) {
            if (change.channel == SecureChannelState::Closed) {
                return true;
            }
        }
        return false;
    }
};

// Node 2255 of namespace 0 is the server's NamespaceArray, and a URI's position in it is the index
// that node ids use. Since the function returns a value it cannot use ASSERT: a missing namespace
// is recorded as a failure and 0, the standard namespace, is returned.
std::uint16_t testNamespace(OpcUaClient& client) {
    Variant namespaces;
    EXPECT_EQ(client.readValueAttribute(NodeId(0, 2255), namespaces), StatusCodes::Good);
    auto const& uris = namespaces.elements<B::String>();
    for (std::size_t i = 0; i < uris.size(); ++i) {
        if (uris[i] == TEST_NAMESPACE) {
            return static_cast<std::uint16_t>(i);
        }
    }
    ADD_FAILURE() << "namespace " << TEST_NAMESPACE << " not found";
    return 0;
}

// One server process serves the whole suite, while each test gets a client and session of its own.
// Values written by one test therefore stay on the server for the tests after it.
class OpcUaClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static members outlive a single test object, so the server is held by a raw pointer,
        // which TearDownTestSuite deletes. On failure the pointer is null and startFailure tells
        // why.
        server = OstrelIot::Testing::OpcUaTestServer::startForSuite(startFailure).release();
    }
    static void TearDownTestSuite() {
        // The pointer is null when the server never started. It is cleared afterwards so that
        // nothing can use the deleted object.
        if (server) server->stop();
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use server,
        // the connected client and ns without checking them again.
        ASSERT_NE(server, nullptr) << startFailure;
        ASSERT_EQ(connectedClient.connect(server->url()), StatusCodes::Good);
        ns = testNamespace(connectedClient);
    }

    // Gives a usable id only after SetUp has looked up ns.
    NodeId node(std::string const& name) const { return NodeId::string(ns, name); }

    // The values of all 2000 "Bulk.<n>" nodes of the test server.
    ReadRequest bulkRead() const {
        ReadRequest request;
        for (int i = 0; i < 2000; ++i) {
            // The empty braces leave the index range and the data encoding unset, which asks for
            // the whole value in the default encoding.
            request.nodesToRead.push_back(ReadValueId{node("Bulk." + std::to_string(i)), AttributeId::Value, {}, {}});
        }
        return request;
    }

    // Failures are recorded without ending the test, as a function with a return value cannot use
    // ASSERT; the name in the message tells which node it was.
    Variant read(std::string const& name) {
        Variant value;
        EXPECT_EQ(connectedClient.readValueAttribute(node(name), value), StatusCodes::Good) << name;
        return value;
    }

    static OstrelIot::Testing::OpcUaTestServer* server;
    static std::string startFailure;
    OpcUaClient connectedClient;
    std::uint16_t ns = 0;
};

OstrelIot::Testing::OpcUaTestServer* OpcUaClientTest::server = nullptr;
std::string OpcUaClientTest::startFailure;

TEST_F(OpcUaClientTest, AnonymousSessionReadsTheNamespaceArray) {
    Variant namespaces;
    ASSERT_EQ(connectedClient.readValueAttribute(NodeId(0, 2255), namespaces), StatusCodes::Good);
    // Type and shape are checked fatally first, because the access to the elements below relies on
    // a String array.
    ASSERT_EQ(namespaces.type(), B::String);
    ASSERT_TRUE(namespaces.isArray());
    EXPECT_EQ(namespaces.elements<B::String>().front(), "http://opcfoundation.org/UA/");
    // Index 0 belongs to the standard namespace, so the test server's own must be higher.
    EXPECT_GT(ns, 0);
    EXPECT_EQ(connectedClient.channelState(), SecureChannelState::Open);
    EXPECT_EQ(connectedClient.sessionState(), SessionState::Activated);
    EXPECT_EQ(connectedClient.endpoint().securityPolicyUri, SECURITY_POLICY_NONE);
}

TEST_F(OpcUaClientTest, StateCallbackFollowsConnectAndDisconnect) {
    // The fixture's client is already connected by now, so a fresh one is needed to see the states
    // from the very first.
    OpcUaClient client;
    StateLog log;
    log.attach(client);
    ASSERT_EQ(client.connect(server->url()), StatusCodes::Good);
    ASSERT_FALSE(log.changes.empty());
    // The statuses are left out, so that the sequence of states can be compared as a whole: an
    // extra, missing or swapped step fails the test.
    std::vector<std::pair<SecureChannelState, SessionState>> seen;
    for (auto const& change : log.changes) {
        seen.emplace_back(change.channel, change.session);
    }
    using C = SecureChannelState;
    using S = SessionState;
    EXPECT_EQ(seen, (std::vector<std::pair<C, S>>{{C::Connecting, S::Closed},
                                                  {C::HelSent, S::Closed},
                                                  {C::AckReceived, S::Closed},
                                                  {C::OpnSent, S::Closed},
                                                  {C::Open, S::Closed},
                                                  {C::Open, S::CreateRequested},
                                                  {C::Open, S::Created},
                                                  {C::Open, S::ActivateRequested},
                                                  {C::Open, S::Activated}}));
    EXPECT_EQ(log.changes.back().channel, SecureChannelState::Open);
    EXPECT_EQ(log.changes.back().session, SessionState::Activated);
    EXPECT_EQ(log.changes.back().status, StatusCodes::Good);
    EXPECT_FALSE(log.sawChannelClosed());

    EXPECT_EQ(client.disconnect(), StatusCodes::Good);
    EXPECT_EQ(log.changes.back().channel, SecureChannelState::Closed);
    EXPECT_EQ(log.changes.back().session, SessionState::Closed);
    Variant value;
    EXPECT_EQ(client.readValueAttribute(NodeId(0, 2255), value), StatusCodes::BadConnectionClosed);
    // A closed client connects again.
    EXPECT_EQ(client.connect(server->url()), StatusCodes::Good);
    EXPECT_EQ(client.readValueAttribute(NodeId(0, 2255), value), StatusCodes::Good);
}

TEST_F(OpcUaClientTest, ReadsEveryVariableType) {
    // These are the server's starting values, so this test has to run before the one that writes,
    // as it does in declaration order. Several are picked for their range: 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, -4294967297 needs more than 32 bits, and Byte 200,
    // UInt16 54321 and UInt32 4000000000 would turn negative in a signed type of the same width.
    std::vector<std::pair<std::string, Variant>> const expected{
        {"Boolean", Variant::scalar<B::Boolean>(true)},
        {"SByte", Variant::scalar<B::SByte>(-5)},
        {"Byte", Variant::scalar<B::Byte>(200)},
        {"Int16", Variant::scalar<B::Int16>(-1234)},
        {"UInt16", Variant::scalar<B::UInt16>(54321)},
        {"Int32", Variant::scalar<B::Int32>(-123456789)},
        {"UInt32", Variant::scalar<B::UInt32>(4000000000u)},
        {"Int64", Variant::scalar<B::Int64>(-4294967297LL)},
        {"UInt64", Variant::scalar<B::UInt64>(9007199254740993ULL)},
        {"Float", Variant::scalar<B::Float>(0.1f)},
        {"Double", Variant::scalar<B::Double>(21.5)},
        {"String", Variant::scalar<B::String>("h\xc3\xa9llo")},
        {"DateTime", Variant::scalar<B::DateTime>(dateTimeFromUnixMilliseconds(1704164645678))},
        {"ByteString", Variant::scalar<B::ByteString>(std::string("\x01\x02\x03", 3))},
        {"BooleanArray", Variant::array<B::Boolean>({true, false, true})},
        {"SByteArray", Variant::array<B::SByte>({-1, 0, 1})},
        {"ByteArray", Variant::array<B::Byte>({1, 2, 3})},
        {"Int16Array", Variant::array<B::Int16>({-300, 0, 300})},
        {"UInt16Array", Variant::array<B::UInt16>({1, 2, 3, 4})},
        {"Int32Array", Variant::array<B::Int32>({1, 2, 3})},
        {"UInt32Array", Variant::array<B::UInt32>({10, 20, 30})},
        {"Int64Array", Variant::array<B::Int64>({1, 2})},
        {"UInt64Array", Variant::array<B::UInt64>({5, 6})},
        {"FloatArray", Variant::array<B::Float>({0.5f, 1.5f, 2.5f})},
        {"DoubleArray", Variant::array<B::Double>({1, 2, 3})},
        {"StringArray", Variant::array<B::String>({"x", "y"})},
        {"ReadOnlyDouble", Variant::scalar<B::Double>(7.25)},
    };
    // All in one Read, as a polling driver does.
    ReadRequest request;
    for (auto const& [name, value] : expected) {
        request.nodesToRead.push_back(ReadValueId{node(name), AttributeId::Value, {}, {}});
    }
    auto const response = connectedClient.read(request);
    ASSERT_EQ(response.responseHeader.serviceResult, StatusCodes::Good);
    // Results pair with the requested nodes by position, so the counts must agree before the loop
    // indexes both lists.
    ASSERT_EQ(response.results.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        // A data value may come without a status, which means Good.
        EXPECT_EQ(response.results[i].statusOrGood(), StatusCodes::Good);
        ASSERT_TRUE(response.results[i].value.has_value());
        EXPECT_EQ(*response.results[i].value, expected[i].second);
    }
}

TEST_F(OpcUaClientTest, WritesScalarsOneArrayElementAndWholeArrays) {
    EXPECT_EQ(connectedClient.writeValueAttribute(node("Double"), Variant::scalar<B::Double>(-3.25)),
              StatusCodes::Good);
    EXPECT_EQ(read("Double"), Variant::scalar<B::Double>(-3.25));
    EXPECT_EQ(connectedClient.writeValueAttribute(node("Int16"), Variant::scalar<B::Int16>(2)), StatusCodes::Good);
    EXPECT_EQ(read("Int16"), Variant::scalar<B::Int16>(2));
    EXPECT_EQ(connectedClient.writeValueAttribute(node("String"), Variant::scalar<B::String>("abc")),
              StatusCodes::Good);
    EXPECT_EQ(read("String"), Variant::scalar<B::String>("abc"));

    // One element through an index range: the rest of the array stays.
    auto writeElement = [&](std::string const& name, std::string const& range, Variant value) {
        WriteRequest request;
        WriteValue item;
        item.nodeId = node(name);
        // A range with a single index still takes an array, of one element, as its value.
        item.indexRange = range;
        item.value.value = std::move(value);
        request.nodesToWrite.push_back(item);
        auto const response = connectedClient.write(request);
        EXPECT_EQ(response.responseHeader.serviceResult, StatusCodes::Good);
        // Anything but exactly one result becomes a bad code, so front() is not called on an empty
        // list and the caller's comparison fails.
        return response.results.size() == 1 ? response.results.front() : StatusCodes::BadUnexpectedError;
    };
    // Indexes count from 0: range 1 turns 1, 2, 3, 4 into 1, 500, 3, 4.
    EXPECT_EQ(writeElement("UInt16Array", "1", Variant::array<B::UInt16>({500})), StatusCodes::Good);
    EXPECT_EQ(read("UInt16Array"), Variant::array<B::UInt16>({1, 500, 3, 4}));
    EXPECT_EQ(writeElement("BooleanArray", "2", Variant::array<B::Boolean>({false})), StatusCodes::Good);
    EXPECT_EQ(read("BooleanArray"), Variant::array<B::Boolean>({true, false, false}));
    EXPECT_EQ(writeElement("FloatArray", "0", Variant::array<B::Float>({9.5f})), StatusCodes::Good);
    EXPECT_EQ(read("FloatArray"), Variant::array<B::Float>({9.5f, 1.5f, 2.5f}));
    // The array has three elements, so index 7 lies outside. Which bad code the server picks is
    // left open; what matters is that the array reads back unchanged.
    EXPECT_NE(writeElement("Int32Array", "7", Variant::array<B::Int32>({1})), StatusCodes::Good);
    EXPECT_EQ(read("Int32Array"), Variant::array<B::Int32>({1, 2, 3}));

    // Without an index range the array is replaced as a whole, so it may also change its length,
    // here from three elements to four.
    EXPECT_EQ(connectedClient.writeValueAttribute(node("DoubleArray"), Variant::array<B::Double>({1, 5, 3, 8})),
              StatusCodes::Good);
    EXPECT_EQ(read("DoubleArray"), Variant::array<B::Double>({1, 5, 3, 8}));
}

TEST_F(OpcUaClientTest, ServerRefusalsArriveAsTheirStatusCodes) {
    Variant value;
    EXPECT_EQ(connectedClient.readValueAttribute(node("NoSuchNode"), value), StatusCodes::BadNodeIdUnknown);
    EXPECT_EQ(connectedClient.writeValueAttribute(node("ReadOnlyDouble"), Variant::scalar<B::Double>(1)),
              StatusCodes::BadNotWritable);
    EXPECT_EQ(connectedClient.writeValueAttribute(node("Double"), Variant::scalar<B::String>("x")),
              StatusCodes::BadTypeMismatch);
    EXPECT_EQ(statusCodeName(StatusCodes::BadNotWritable), "BadNotWritable");
    // The session is still fine after refusals.
    EXPECT_EQ(connectedClient.readValueAttribute(node("ReadOnlyDouble"), value), StatusCodes::Good);
}

TEST_F(OpcUaClientTest, ServiceFaultFailsTheCallNotTheConnection) {
    // A Read without any node is refused as a whole with a ServiceFault.
    auto const response = connectedClient.read(ReadRequest{});
    // Compared as a number and then by name, so that the lookup in statusCodeName is tested along
    // with the call.
    EXPECT_EQ(response.responseHeader.serviceResult, 0x800F0000u)
        << statusCodeName(response.responseHeader.serviceResult);
    EXPECT_EQ(statusCodeName(response.responseHeader.serviceResult), "BadNothingToDo");
    EXPECT_EQ(connectedClient.channelState(), SecureChannelState::Open);
    Variant value;
    EXPECT_EQ(connectedClient.readValueAttribute(node("Double"), value), StatusCodes::Good);
}

TEST_F(OpcUaClientTest, ReadOf2000NodesTravelsInSeveralChunksEachWay) {
    ClientConfig config;
    // The buffer sizes bound a single chunk, not the message, so small ones force the long request
    // and its answer to be split.
    config.limits.receiveBufferSize = 8192;
    config.limits.sendBufferSize = 8192;
    OpcUaClient client(config);
    ASSERT_EQ(client.connect(server->url()), StatusCodes::Good);
    auto request = bulkRead();
    // Connecting has already sent and received messages, so the checks use differences between two
    // snapshots instead of totals.
    auto const before = client.statistics();
    auto const response = client.read(request);
    auto const after = client.statistics();
    ASSERT_EQ(response.responseHeader.serviceResult, StatusCodes::Good);
    ASSERT_EQ(response.results.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(response.results[i].statusOrGood(), StatusCodes::Good) << i;
        ASSERT_EQ(*response.results[i].value, Variant::scalar<B::Double>(i + 0.5)) << i;
    }
    // In the binary encoding a node to read takes about 29 bytes here, so 2000 of them come to
    // some 59000 bytes, or 8 chunks of 8192. A double with its type and mask takes at least 10
    // bytes, so the answer's 20000 bytes need 3.
    EXPECT_GE(after.chunksSent - before.chunksSent, 5u);
    EXPECT_GE(after.chunksReceived - before.chunksReceived, 3u);
    // However many chunks it is cut into, the request counts as one message.
    EXPECT_EQ(after.messagesSent - before.messagesSent, 1u);
}

TEST_F(OpcUaClientTest, ResponseBeyondTheMessageLimitFailsOnlyThatCall) {
    ClientConfig config;
    config.limits.receiveBufferSize = 8192;
    // The 2000 doubles take at least 20000 bytes, which is past this limit, although each chunk by
    // itself would fit the buffer.
    config.limits.maxMessageSize = 16384;
    OpcUaClient client(config);
    ASSERT_EQ(client.connect(server->url()), StatusCodes::Good);
    auto request = bulkRead();
    auto const response = client.read(request);
    // Any bad code will do: the limit is also announced to the server in the Hello, so either end
    // may be the one to refuse.
    EXPECT_TRUE(isBad(response.responseHeader.serviceResult));
    EXPECT_TRUE(response.results.empty());
    Variant value;
    EXPECT_EQ(client.readValueAttribute(node("Double"), value), StatusCodes::Good);
}

TEST_F(OpcUaClientTest, ChannelTokenIsRenewedBeforeItRunsOut) {
    ClientConfig config;
    // One second is short enough for several renewals within the test's 20 seconds.
    config.secureChannelLifetimeMs = 1000;
    OpcUaClient client(config);
    ASSERT_EQ(client.connect(server->url()), StatusCodes::Good);
    // The server may grant a longer lifetime than asked for.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two renewals are awaited, because the second shows that a renewed token is renewed in its
    // turn. The reads in between must succeed throughout, so a change of token may not disturb a
    // call.
    while (client.statistics().tokenRenewals < 2 && std::chrono::steady_clock::now() < until) {
        Variant value;
        ASSERT_EQ(client.readValueAttribute(node("Double"), value), StatusCodes::Good);
        ASSERT_EQ(client.runIterate(100), StatusCodes::Good);
    }
    EXPECT_GE(client.statistics().tokenRenewals, 2u);
}

// The password is encrypted for the server's certificate: only for one the
// client trusts. A server trusted nowhere is refused before the session is
// activated, and never receives the password (it prints every user-name
// login it receives).
TEST(OpcUaClientLogin, UserNameAndPassword) {
    // A server of its own, so that the login lines waited for can come from this test alone.
    OstrelIot::Testing::OpcUaTestServer server;
    std::vector<std::string> lines;
    {
        ClientConfig untrusting;
        untrusting.log = [&](LogLevel, std::string_view line) { lines.emplace_back(line); };
        OpcUaClient stranger(untrusting);
        // By another name than the server gives itself: the line names the
        // address connected to, and the server's own beside it.
        auto const byName = "opc.tcp://localhost:" + std::to_string(server.port());
        // The refusal must come from the client itself, which is why the missing login line is
        // checked as well.
        EXPECT_EQ(stranger.connectUsername(byName, "operator", "secret"), StatusCodes::BadCertificateUntrusted);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("is not trusted for its password: BadCertificateUntrusted"), std::string::npos)
            << lines[0];
        // Position 0 means that the line starts with this text, so the address connected to comes
        // before the one the endpoint gives.
        EXPECT_EQ(lines[0].find("Login of user operator at " + byName + " (its endpoint names opc.tcp://"), 0u)
            << lines[0];
        // An absence can only be watched for a limited time, so this check takes its full 200 ms
        // when it passes.
        EXPECT_FALSE(server.waitForLine("login ", std::chrono::milliseconds(200)).has_value());
    }
    // The server keeps its certificate in its PKI folder. Handing those bytes to trustedServers is
    // the one difference in trust between this client and the stranger above.
    auto const der = CertificateHandling::EncryptionFileReader().readFile(
        server.pkiFolder() / "server" / "own" / "certs" / "certificate.pem",
        CertificateHandling::EncryptionFileReaderType::Certificate);
    ClientConfig trusting;
    trusting.security.trustedServers = {ByteString(der.begin(), der.end())};
    OpcUaClient client(trusting);
    EXPECT_EQ(client.connectUsername(server.url(), "operator", "secret"), StatusCodes::Good);
    EXPECT_TRUE(server.waitForLine("login operator", std::chrono::seconds(10)).has_value());
    Variant value;
    EXPECT_EQ(client.readValueAttribute(NodeId(0, 2255), value), StatusCodes::Good);
    client.disconnect();

    OpcUaClient intruder(trusting);
    StateLog log;
    log.attach(intruder);
    StatusCode const refused = intruder.connectUsername(server.url(), "operator", "wrong");
    // Both codes are a legitimate answer to a wrong password, so the test does not depend on which
    // of them the server chooses.
    EXPECT_TRUE(refused == StatusCodes::BadUserAccessDenied || refused == StatusCodes::BadIdentityTokenRejected)
        << statusCodeName(refused);
    // A refused login leaves nothing half open: channel and session are closed again,
    // connectStatus keeps the reason, and later calls fail as on a client that is not connected.
    EXPECT_EQ(intruder.channelState(), SecureChannelState::Closed);
    EXPECT_EQ(intruder.sessionState(), SessionState::Closed);
    EXPECT_EQ(intruder.connectStatus(), refused);
    EXPECT_TRUE(log.sawChannelClosed());
    EXPECT_EQ(intruder.readValueAttribute(NodeId(0, 2255), value), StatusCodes::BadConnectionClosed);
}

// A session nonce shorter than 32 bytes is refused before anything is
// bound to it: a login with a password ends without ActivateSession, so the
// server never receives the password; an anonymous session on a channel
// without security binds nothing to it and opens.
TEST(OpcUaClientLogin, ASessionNonceShorterThan32BytesFailsAPasswordLoginUnsent) {
    // The option makes the server hand out 16-byte nonces, half of the 32 bytes needed.
    OstrelIot::Testing::OpcUaTestServer server({"--session-nonce-bytes", "16"});
    auto const der = CertificateHandling::EncryptionFileReader().readFile(
        server.pkiFolder() / "server" / "own" / "certs" / "certificate.pem",
        CertificateHandling::EncryptionFileReaderType::Certificate);
    std::vector<std::string> lines;
    ClientConfig trusting;
    trusting.security.trustedServers = {ByteString(der.begin(), der.end())};
    trusting.log = [&](LogLevel, std::string_view line) { lines.emplace_back(line); };
    {
        OpcUaClient client(trusting);
        // The certificate is trusted here, so the short nonce is the only thing left that can stop
        // the login.
        EXPECT_EQ(client.connectUsername(server.url(), "operator", "secret"), StatusCodes::BadNonceInvalid);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("sent a session nonce of 16 bytes (at least 32 needed): not logging in"),
                  std::string::npos)
            << lines[0];
    }
    // Connects to the same server with the same short nonces, which shows that the check depends
    // on the login and is not made for every session.
    OpcUaClient anonymous;
    EXPECT_EQ(anonymous.connect(server.url()), StatusCodes::Good);
    Variant value;
    EXPECT_EQ(anonymous.readValueAttribute(NodeId(0, 2255), value), StatusCodes::Good);
    anonymous.disconnect();
    // The server prints every user-name login it receives.
    EXPECT_FALSE(server.waitForLine("login ", std::chrono::milliseconds(200)).has_value());
}

// Results pair with the nodes of a Read by position: an answer with another
// count is refused whole, with a line, and its results are not handed on.
// One that would take more memory than its nodes allow is refused while it
// is decoded, before its results are held.
TEST(OpcUaClientRead, AnAnswerWithAnotherCountOfResultsIsRefused) {
    // The server's option, the service result the client should report, and a part of the one line
    // it should log.
    struct Case {
        char const* results;
        StatusCode expected;
        char const* line;
    };
    // The option is an offset to the number of nodes asked for: with 3 nodes, -1 yields 2 results
    // and 2 yields 5. Too few and too many are thus both covered.
    for (auto const& [results, expected, line] : std::vector<Case>{
             {"-1", StatusCodes::BadUnknownResponse, "a request of 3 items with 2 results: the answer is refused"},
             {"2", StatusCodes::BadUnknownResponse, "a request of 3 items with 5 results: the answer is refused"},
             // A hundred thousand data values take over 14 MB decoded, past
             // the 12 MiB three nodes allow.
             {"100000", StatusCodes::BadEncodingLimitsExceeded, "more memory than its request allows"},
         }) {
        SCOPED_TRACE(results);
        OstrelIot::Testing::OpcUaTestServer server({"--read-results", results});
        std::vector<std::string> lines;
        ClientConfig config;
        config.log = [&](LogLevel, std::string_view text) { lines.emplace_back(text); };
        OpcUaClient client(config);
        ASSERT_EQ(client.connect(server.url()), StatusCodes::Good);
        Variant namespaces;
        // This read of one node has to succeed in spite of the option, or the index of the test
        // namespace could not be found.
        ASSERT_EQ(client.readValueAttribute(NodeId(0, 2255), namespaces), StatusCodes::Good);
        auto const& uris = namespaces.elements<B::String>();
        auto const ns = static_cast<std::uint16_t>(std::find(uris.begin(), uris.end(), "urn:ostrel:test") - uris.begin());
        ReadRequest request;
        for (auto const* name : {"Bulk.1", "Bulk.2", "Bulk.3"}) {
            request.nodesToRead.push_back(ReadValueId{NodeId::string(ns, name), AttributeId::Value, {}, {}});
        }
        auto const response = client.read(request);
        EXPECT_EQ(response.responseHeader.serviceResult, expected) << statusCodeName(response.responseHeader.serviceResult);
        // No partial results either: a caller that skipped the status would otherwise pair values
        // with the wrong nodes.
        EXPECT_TRUE(response.results.empty());
        // Exactly one line, so neither connecting nor the read of the namespaces may log anything.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(line), std::string::npos) << lines[0];
    }
}

TEST(OpcUaClientConnect, UnreachableAndMalformedEndpoints) {
    // One client makes all the attempts, so each failed connect must also leave it fit for the
    // next.
    OpcUaClient client;
    // Three ways to miss the URL form: another scheme, a port that is no number, and nothing at
    // all.
    EXPECT_EQ(client.connect("http://127.0.0.1:4840"), StatusCodes::BadTcpEndpointUrlInvalid);
    EXPECT_EQ(client.connect("opc.tcp://127.0.0.1:notaport"), StatusCodes::BadTcpEndpointUrlInvalid);
    EXPECT_EQ(client.connect(""), StatusCodes::BadTcpEndpointUrlInvalid);
    // Nothing listens on port 1 of the loopback interface.
    EXPECT_EQ(client.connect("opc.tcp://127.0.0.1:1"), StatusCodes::BadConnectionRejected);
    EXPECT_EQ(client.channelState(), SecureChannelState::Closed);
}

TEST(OpcUaClientConnectionLoss, ServerKilledMidSession) {
    OstrelIot::Testing::OpcUaTestServer server;
    OpcUaClient client;
    StateLog log;
    ASSERT_EQ(client.connect(server.url()), StatusCodes::Good);
    // Attached after the connect, so a Closed state in the log can stem only from the loss.
    log.attach(client);
    // SIGKILL cannot be handled, so the server gets no chance to end the session or channel; the
    // client has just the broken connection to go by.
    server.signal(SIGKILL);

    auto const started = std::chrono::steady_clock::now();
    Variant value;
    StatusCode status = client.readValueAttribute(NodeId(0, 2255), value);
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status, StatusCodes::BadConnectionClosed);
    // The call may not take longer than its own time-out, with one second of slack for a loaded
    // machine.
    EXPECT_LT(took, std::chrono::milliseconds(client.config().timeoutMs + 1000));
    EXPECT_TRUE(log.sawChannelClosed());
    EXPECT_EQ(client.channelState(), SecureChannelState::Closed);
    EXPECT_EQ(client.sessionState(), SessionState::Closed);
    // Once the loss is known, runIterate reports it too instead of waiting on a closed connection.
    EXPECT_EQ(client.runIterate(10), StatusCodes::BadConnectionClosed);
}

TEST(OpcUaClientConnectionLoss, LostConnectionIsNoticedWhileIdle) {
    OstrelIot::Testing::OpcUaTestServer server;
    OpcUaClient client;
    StateLog log;
    ASSERT_EQ(client.connect(server.url()), StatusCodes::Good);
    log.attach(client);
    server.signal(SIGKILL);
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.sawChannelClosed() && std::chrono::steady_clock::now() < until) {
        // No request is made here: runIterate alone has to notice the loss. Its result is ignored
        // because the loop watches the log, and the 10 seconds keep a missed loss from hanging the
        // test.
        client.runIterate(200);
    }
    EXPECT_TRUE(log.sawChannelClosed());
}

TEST(OpcUaClientConnectionLoss, UnansweredCallTimesOutAndClosesTheChannel) {
    OstrelIot::Testing::OpcUaTestServer server;
    // The node server's first answers take seconds on a loaded machine: the
    // connect gets a generous time-out, the call under test a short one.
    ClientConfig config;
    config.timeoutMs = 60'000;
    OpcUaClient client(config);
    StateLog log;
    ASSERT_EQ(client.connect(server.url()), StatusCodes::Good);
    log.attach(client);
    // Changes the config the connected client is using, so the short time-out applies from the
    // next call on.
    client.config().timeoutMs = 1000;
    // A stopped process keeps its connection open, as the system still holds the socket. No close
    // arrives, and only the deadline can end the call.
    server.signal(SIGSTOP);

    auto const started = std::chrono::steady_clock::now();
    Variant value;
    StatusCode const status = client.readValueAttribute(NodeId(0, 2255), value);
    auto const took = std::chrono::steady_clock::now() - started;
    // Resumed before the checks, so that a fatal failure below cannot leave a frozen process
    // behind for the server object to deal with.
    server.signal(SIGCONT);
    EXPECT_EQ(status, StatusCodes::BadConnectionClosed);
    // The lower bound shows that the call really waited for its second, less 100 ms of tolerance;
    // the upper one leaves room for closing the channel.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    ASSERT_TRUE(log.sawChannelClosed());
    // The caller learns that the connection is gone, while the state callback carries the cause,
    // the time-out.
    EXPECT_EQ(log.changes.back().status, StatusCodes::BadTimeout);
}

// A server that never stops sending (messages for requests nobody made)
// and one that sends nothing: the connect ends at its deadline either way.
TEST(OpcUaClientConnect, EndsAtItsDeadlineWhateverTheServerSends) {
    using Testing::MisbehavingOpcUaServer;
    for (auto const behaviour :
         {MisbehavingOpcUaServer::Behaviour::Flooding, MisbehavingOpcUaServer::Behaviour::Silent}) {
        bool const flooding = behaviour == MisbehavingOpcUaServer::Behaviour::Flooding;
        SCOPED_TRACE(flooding ? "flooding" : "silent");
        MisbehavingOpcUaServer server(behaviour);
        ClientConfig config;
        config.timeoutMs = 500;
        OpcUaClient client(config);
        auto const started = std::chrono::steady_clock::now();
        // Runs in a thread of its own so that the test can give up after 10 seconds; a direct call
        // that missed its deadline would hang the whole run.
        auto connected = std::async(std::launch::async, [&] { return client.connect(server.url()); });
        bool const ended = connected.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        auto const took = std::chrono::steady_clock::now() - started;
        // Ends a connect that would not end by itself.
        server.stop();
        // The server has to be stopped before this check: the future of std::async waits in its
        // destructor for the connect to return, so leaving the test earlier could block.
        ASSERT_TRUE(ended) << "the connect ran on past its deadline";
        EXPECT_EQ(connected.get(), StatusCodes::BadTimeout);
        // The time-out is 500 ms, less 50 ms of tolerance, so a connect that gives up early fails
        // as well.
        EXPECT_GE(took, std::chrono::milliseconds(450));
        EXPECT_LT(took, std::chrono::milliseconds(3000));
        // Without bytes from the server this case would be no different from the silent one.
        if (flooding) {
            EXPECT_GT(server.bytesSent(), 0u);
        }
    }
}

// The sessions the server holds (its CurrentSessionCount) besides the
// counting client's own; -1 when they could not be read.
int otherSessionsAt(Testing::OpcUaTestServer const& server) {
    // Uses a new client for each count, whose own session is then subtracted. Repeated counts work
    // out only because that session ends with the client when the function returns.
    OpcUaClient client;
    Variant count;
    if (client.connect(server.url()) != StatusCodes::Good ||
        client.readValueAttribute(NodeId::numeric(0, 2277), count) != StatusCodes::Good) {
        return -1;
    }
    // Converted to int before the subtraction, so that a count of 0 could not wrap around. The -1
    // for a failed read differs from the counts 0 and 1 the test expects, so an unreachable server
    // does not pass for one without sessions.
    return static_cast<int>(count.value<B::UInt32>()) - 1;
}

// Polls about every 50 ms and asks the condition before the clock, so one that already holds
// returns at once. The limit is not strict: a condition that is itself slow can overrun it by one
// round.
template <class Condition>
bool within(std::chrono::seconds limit, Condition condition) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A call that runs out of time closes the channel; a server that answers
// that one call late but still takes requests is told to close the session
// first, instead of keeping it for the session's whole timeout (20 minutes
// here), one more for every such outage.
TEST(OpcUaClientTimeout, ACallThatRunsOutOfTimeClosesItsSessionOnAServerThatStillAnswers) {
    // The slow read takes 3 seconds against the client's time-out of 1, so the call fails while
    // the server is still running and able to answer.
    Testing::OpcUaTestServer server({"--slow-read-ms", "3000"});
    ASSERT_EQ(otherSessionsAt(server), 0);
    std::vector<std::string> lines;
    ClientConfig config;
    config.timeoutMs = 1000;
    config.log = [&](LogLevel, std::string_view text) { lines.emplace_back(text); };
    OpcUaClient client(config);
    ASSERT_EQ(client.connect(server.url()), StatusCodes::Good);
    // Shows that the count does see this client's session; otherwise the 0 expected later would
    // prove nothing.
    EXPECT_EQ(otherSessionsAt(server), 1);
    auto const ns = testNamespace(client);
    Variant value;
    EXPECT_NE(client.readValueAttribute(NodeId::string(ns, "SlowDouble"), value), StatusCodes::Good);
    // Ten seconds leave room for the 3-second read to finish first, yet are far below the
    // session's own timeout, so the count can drop in time only if the session was closed
    // explicitly.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return otherSessionsAt(server) == 0; }))
        << otherSessionsAt(server) << " sessions left on the server";
    // The client may not log that it had to leave a session behind.
    for (auto const& line : lines) EXPECT_EQ(line.find("stays on the server"), std::string::npos) << line;
}

}  // namespace
}  // namespace OstrelIot::OpcUa
