// Signed and encrypted channels against the node-opcua test server on
// loopback, with a client certificate made by the system's own certificate
// generator, and the trust decision on the server's certificate.
#include "ostrel/core/CertificateGenerator.hpp"
#include "ostrel/core/EncryptionFileReader.hpp"
#include "ostrel/opcua/OpcUaClient.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace OstrelIot::OpcUa {
namespace {

using B = BuiltinType;
using Clock = std::chrono::steady_clock;
using CertificateHandling::EncryptionFileReader;
using CertificateHandling::EncryptionFileReaderType;

constexpr char const* BASIC256_SHA256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
constexpr char const* AES128 = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";

// Turns what the reader returns into the ByteString that the security settings of ClientConfig
// hold.
ByteString readDer(std::filesystem::path const& path, EncryptionFileReaderType type) {
    auto const bytes = EncryptionFileReader().readFile(path, type);
    return ByteString(bytes.begin(), bytes.end());
}

// A self-signed RSA certificate with its key as PEM files, valid from and to
// the given offsets (in days) around now, naming the application URI.
void makeServerCertificate(std::filesystem::path const& certificate, std::filesystem::path const& key,
                           std::string const& uri, long fromDays, long toDays,
                           std::string const& keyUsage = "digitalSignature,nonRepudiation,keyEncipherment,"
                                                         "dataEncipherment,keyCertSign") {
    // ASSERT macros need a void function and leave this helper only, so a caller carries on after
    // a failure here.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    ASSERT_NE(pkey, nullptr);
    X509* x509 = X509_new();
    // The stored value 2 means X.509 version 3, the version that allows the extensions added
    // below.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
    // Offsets are in seconds, 86400 to a day, and may be negative: -30 and -1 give a certificate
    // that ended yesterday.
    X509_gmtime_adj(X509_getm_notBefore(x509), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x509), toDays * 86400);
    X509_set_pubkey(x509, pkey);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("test-server"), -1, -1,
                               0);
    // Issuer and subject are the same name, and the key signs its own certificate, which makes it
    // self-signed.
    X509_set_issuer_name(x509, name);
    X509V3_CTX context;
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    // The URI entry is the application URI that the client compares with the one the server
    // states; the key usage is variable so that a test can leave uses out.
    auto const extensions = {std::pair{NID_subject_alt_name, "URI:" + uri + ",DNS:localhost,IP:127.0.0.1"},
                             std::pair{NID_key_usage, "critical," + keyUsage},
                             std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")}};
    for (auto const& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        ASSERT_NE(extension, nullptr);
        // X509_add_ext stores a copy, so the extension made here still has to be freed.
        X509_add_ext(x509, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields set above; a later change
    // would make it invalid. The call returns the signature's length, hence the comparison with 0.
    ASSERT_GT(X509_sign(x509, pkey, EVP_sha256()), 0);
    FILE* out = std::fopen(certificate.c_str(), "w");
    PEM_write_X509(out, x509);
    std::fclose(out);
    out = std::fopen(key.c_str(), "w");
    // No cipher and no passphrase: the key is written in plain PEM, so it can be loaded without a
    // prompt.
    PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(x509);
    EVP_PKEY_free(pkey);
}

// Fixture that starts one test server and makes one client certificate for the whole suite, so
// values written by one test remain on the server for the next. securedConfig() gives a
// configuration that connects; the refusal tests then spoil one part of it, which ties the status
// they get to that part.
class OpcUaSecurityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new Testing::TempDirectory();
        CertificateHandling::CertificateGenerator().generate(*folder / "cert.pem", *folder / "key.pem",
                                                             CertificateHandling::HashAlgorithm::Sha256);
        // release() hands the server to the raw static pointer, and TearDownTestSuite deletes it.
        // If the start failed the pointer is null and startFailure holds the reason.
        server = Testing::OpcUaTestServer::startForSuite(startFailure).release();
    }
    static void TearDownTestSuite() {
        // The server is stopped and deleted before the folder goes, and the null check covers a
        // start that failed.
        if (server) server->stop();
        delete server;
        server = nullptr;
        delete folder;
        folder = nullptr;
    }
    // Fails each test with the start's reason before its body can use a null server.
    void SetUp() override { ASSERT_NE(server, nullptr) << startFailure; }

    // Needs folder and server, so call it from a test body. The trust list holds exactly the
    // running server's certificate.
    static ClientConfig securedConfig(MessageSecurityMode mode, std::string policy = {}) {
        ClientConfig config;
        config.securityMode = mode;
        config.securityPolicyUri = std::move(policy);
        config.security.certificate = readDer(*folder / "cert.pem", EncryptionFileReaderType::Certificate);
        config.security.privateKey = readDer(*folder / "key.pem", EncryptionFileReaderType::PrivateKey);
        config.security.trustedServers = {serverCertificate()};
        return config;
    }
    // Taken from the server's own folder on disk and not from a connection, so the trust list does
    // not depend on what the server presents.
    static ByteString serverCertificate() {
        return readDer(server->pkiFolder() / "server" / "own" / "certs" / "certificate.pem",
                       EncryptionFileReaderType::Certificate);
    }
    static std::uint16_t testNamespace(OpcUaClient& client) {
        Variant namespaces;
        EXPECT_EQ(client.readValueAttribute(NodeId(0, 2255), namespaces), StatusCodes::Good);
        // A URI's position in the array is its namespace index. If the URI is absent the result is
        // the array's size, one past the last valid index, and node ids built with it will not be
        // found.
        auto const& uris = namespaces.elements<B::String>();
        return static_cast<std::uint16_t>(std::find(uris.begin(), uris.end(), "urn:ostrel:test") - uris.begin());
    }

    static Testing::TempDirectory* folder;
    static Testing::OpcUaTestServer* server;
    static std::string startFailure;
};

Testing::TempDirectory* OpcUaSecurityTest::folder = nullptr;
Testing::OpcUaTestServer* OpcUaSecurityTest::server = nullptr;
std::string OpcUaSecurityTest::startFailure;

TEST_F(OpcUaSecurityTest, SignAndSignAndEncryptWithBothPolicies) {
    // policy is what the configuration asks for, expected what the connected endpoint must show;
    // they differ where no policy is named.
    struct Case {
        MessageSecurityMode mode;
        std::string policy;
        std::string expected;
    };
    std::vector<Case> const cases{
        {MessageSecurityMode::Sign, BASIC256_SHA256, BASIC256_SHA256},
        {MessageSecurityMode::SignAndEncrypt, BASIC256_SHA256, BASIC256_SHA256},
        {MessageSecurityMode::Sign, AES128, AES128},
        {MessageSecurityMode::SignAndEncrypt, AES128, AES128},
        // No policy named: the strongest the client speaks.
        {MessageSecurityMode::SignAndEncrypt, "", BASIC256_SHA256},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy + " mode " + std::to_string(static_cast<int>(c.mode)));
        // Small chunks: the Read of 2000 nodes travels in many each way.
        auto config = securedConfig(c.mode, c.policy);
        config.limits.receiveBufferSize = 8192;
        config.limits.sendBufferSize = 8192;
        OpcUaClient client(config);
        ASSERT_EQ(client.connect(server->url()), StatusCodes::Good);
        EXPECT_EQ(client.endpoint().securityMode, c.mode);
        EXPECT_EQ(client.endpoint().securityPolicyUri, c.expected);
        auto const ns = testNamespace(client);
        ReadRequest request;
        for (int i = 0; i < 2000; ++i) {
            request.nodesToRead.push_back(
                ReadValueId{NodeId::string(ns, "Bulk." + std::to_string(i)), AttributeId::Value, {}, {}});
        }
        // A copy taken after connecting, so the differences below count the chunks of this Read
        // alone.
        auto const before = client.statistics();
        auto const response = client.read(request);
        ASSERT_EQ(response.responseHeader.serviceResult, StatusCodes::Good);
        ASSERT_EQ(response.results.size(), 2000u);
        EXPECT_EQ(*response.results[1999].value, Variant::scalar<B::Double>(1999.5));
        // A result takes at least 10 bytes: a mask, a type byte and an eight-byte double. 2000 of
        // them make 20000, more than two chunks of 8192 can hold. The request is larger still, as
        // it spells out each node's name.
        EXPECT_GE(client.statistics().chunksReceived - before.chunksReceived, 3u);
        EXPECT_GE(client.statistics().chunksSent - before.chunksSent, 5u);
        // A small write and read after the large Read show that the channel still works in both
        // directions.
        ASSERT_EQ(client.writeValueAttribute(NodeId::string(ns, "String"), Variant::scalar<B::String>(c.policy)),
                  StatusCodes::Good);
        Variant value;
        ASSERT_EQ(client.readValueAttribute(NodeId::string(ns, "String"), value), StatusCodes::Good);
        EXPECT_EQ(value, Variant::scalar<B::String>(c.policy));
        EXPECT_EQ(client.disconnect(), StatusCodes::Good);
    }
}

TEST_F(OpcUaSecurityTest, UserPasswordOverAnEncryptedChannel) {
    OpcUaClient client(securedConfig(MessageSecurityMode::SignAndEncrypt));
    ASSERT_EQ(client.connectUsername(server->url(), "operator", "secret"), StatusCodes::Good);
    Variant value;
    // Reading a value shows that the session is usable, beyond the status the connect returned.
    EXPECT_EQ(client.readValueAttribute(NodeId(0, 2255), value), StatusCodes::Good);
}

TEST_F(OpcUaSecurityTest, ServerCertificateOutsideTheTrustListIsRefused) {
    struct Case {
        char const* name;
        std::vector<ByteString> trusted;
    };
    // The second list holds the client's own certificate: a list that is not empty does not help
    // unless the server's certificate is in it.
    std::vector<Case> const cases{
        {"empty trust list", {}},
        {"another certificate", {readDer(*folder / "cert.pem", EncryptionFileReaderType::Certificate)}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = securedConfig(MessageSecurityMode::SignAndEncrypt);
        config.security.trustedServers = c.trusted;
        std::vector<std::string> lines;
        // The line is a view, so it is copied into a string here. lines is declared before the
        // client and therefore outlives the callback that refers to it.
        config.log = [&](LogLevel, std::string_view line) { lines.emplace_back(line); };
        OpcUaClient client(config);
        EXPECT_EQ(client.connect(server->url()), StatusCodes::BadCertificateUntrusted);
        EXPECT_EQ(client.channelState(), SecureChannelState::Closed);
        // The reason stays readable after connect has returned and the channel is closed.
        EXPECT_EQ(client.connectStatus(), StatusCodes::BadCertificateUntrusted);
        // One refusal gives one log line, and that line must carry the subject, the thumbprint and
        // the status name together.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines.front().find("subject "), std::string::npos) << lines.front();
        EXPECT_NE(lines.front().find("thumbprint "), std::string::npos) << lines.front();
        EXPECT_NE(lines.front().find("BadCertificateUntrusted"), std::string::npos) << lines.front();
    }
}

TEST_F(OpcUaSecurityTest, MissingClientCertificateNeverFallsBackToNone) {
    auto config = securedConfig(MessageSecurityMode::SignAndEncrypt);
    // The mode still asks for encryption and the key is still set. A client that fell back to the
    // None endpoint would return Good here.
    config.security.certificate.clear();
    OpcUaClient client(config);
    EXPECT_EQ(client.connect(server->url()), StatusCodes::BadCertificateInvalid);
    EXPECT_EQ(client.sessionState(), SessionState::Closed);

    // A key that is not the certificate's.
    config = securedConfig(MessageSecurityMode::SignAndEncrypt);
    Testing::TempDirectory other;
    // Made for its key alone: k.pem is a valid RSA key that does not belong to the certificate in
    // cert.pem.
    makeServerCertificate(other / "c.pem", other / "k.pem", "urn:x", 0, 1);
    config.security.privateKey = readDer(other / "k.pem", EncryptionFileReaderType::PrivateKey);
    OpcUaClient mismatched(config);
    EXPECT_EQ(mismatched.connect(server->url()), StatusCodes::BadCertificateInvalid);
    EXPECT_EQ(mismatched.sessionState(), SessionState::Closed);
}

TEST_F(OpcUaSecurityTest, TokenRenewalKeepsAnEncryptedSessionAlive) {
    auto config = securedConfig(MessageSecurityMode::SignAndEncrypt, AES128);
    // The client renews after 75 % of the lifetime, the server drops a token
    // after 125 %: the renewal's round trip (RSA work in the node server)
    // has half the lifetime. The server's shortest, 2.5 s, leaves too little
    // on a loaded machine.
    config.secureChannelLifetimeMs = 6000;
    // With 6000 ms the client renews at 4500 and the server drops the old token at 7500, which
    // leaves 3000 ms for the exchange. With 2500 ms it would be 1875 to 3125, just 1250 ms.
    OpcUaClient client(config);
    ASSERT_EQ(client.connect(server->url()), StatusCodes::Good);
    auto const ns = testNamespace(client);

    // A plain counter, correct as long as the callback runs on this thread, inside calls to the
    // client.
    std::size_t changes = 0;
    SubscriptionCallbacks callbacks;
    callbacks.dataChange = [&](std::uint32_t, std::uint32_t, DataValue const&) { ++changes; };
    CreateSubscriptionRequest subscription;
    subscription.requestedPublishingInterval = 100;
    // The lifetime counts publishing intervals: 1000 of 100 ms let the subscription survive about
    // 100 seconds without a publish request, if the server grants the values. It must be at least
    // three times the keep-alive count.
    subscription.requestedLifetimeCount = 1000;
    subscription.requestedMaxKeepAliveCount = 5;
    auto const created = client.createSubscription(subscription, callbacks);
    ASSERT_EQ(created.responseHeader.serviceResult, StatusCodes::Good);
    CreateMonitoredItemsRequest items;
    items.subscriptionId = created.subscriptionId;
    items.itemsToCreate.emplace_back().itemToMonitor.nodeId = NodeId::string(ns, "Int32");

    ASSERT_EQ(client.createMonitoredItems(items).responseHeader.serviceResult, StatusCodes::Good);
    // Four renewals at 4.5 seconds take about 18 seconds; the two minutes just end the loop on a
    // machine that does not get there, and the check of tokenRenewals below then fails.
    auto const until = Clock::now() + std::chrono::minutes(2);
    std::int32_t written = 0;
    while (client.statistics().tokenRenewals < 4 && Clock::now() < until) {
        // The counter makes each value differ from the last, as writing the same value again would
        // not be reported as a change.
        ASSERT_EQ(client.writeValueAttribute(NodeId::string(ns, "Int32"), Variant::scalar<B::Int32>(++written)),
                  StatusCodes::Good);
        ASSERT_EQ(client.runIterate(200), StatusCodes::Good);
    }
    EXPECT_GE(client.statistics().tokenRenewals, 4u);
    EXPECT_EQ(client.sessionState(), SessionState::Activated);
    // The subscription has to survive the token changes, not just the session.
    EXPECT_EQ(client.subscriptionCount(), 1u);
    // Compared with a small number and not with written, because several writes between two
    // samples may arrive as one change.
    EXPECT_GT(changes, 4u);
}

// Servers with certificates of their own making, trusted by the client.
TEST(OpcUaServerCertificate, ExpiredOrNamingAnotherApplicationIsRefused) {
    // keyUsage stands last with a default, so the first three cases can leave it out and differ
    // from a good certificate in dates or URI alone.
    struct Case {
        char const* name;
        std::string uri;
        long fromDays;
        long toDays;
        StatusCode expected;
        std::string keyUsage = "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign";
    };
    // The expired certificate ended a day ago and the future one starts in two days, so clock
    // differences of some hours do not matter.
    std::vector<Case> const cases{
        {"expired", "urn:ostrel:test-server", -30, -1, StatusCodes::BadCertificateTimeInvalid},
        {"not yet valid", "urn:ostrel:test-server", 2, 30, StatusCodes::BadCertificateTimeInvalid},
        {"another application", "urn:ostrel:somebody-else", -1, 30, StatusCodes::BadCertificateUriInvalid},
        {"a key for signing only", "urn:ostrel:test-server", -1, 30, StatusCodes::BadCertificateUseNotAllowed,
         "digitalSignature"},
    };
    Testing::TempDirectory folder;
    // One client certificate serves all cases; what changes is the server's.
    CertificateHandling::CertificateGenerator().generate(folder / "cert.pem", folder / "key.pem",
                                                         CertificateHandling::HashAlgorithm::Sha256);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const certificate = folder / (std::string(c.name) + ".pem");
        auto const key = folder / (std::string(c.name) + "-key.pem");
        // The files must exist before the server starts, since it gets their paths as arguments.
        // Each case therefore needs a server of its own.
        makeServerCertificate(certificate, key, c.uri, c.fromDays, c.toDays, c.keyUsage);
        Testing::OpcUaTestServer server({"--certificate", certificate.string(), "--private-key", key.string()});
        // Filled in by hand because securedConfig() depends on the suite's shared folder and
        // server, which this test does not have.
        ClientConfig config;
        // The refusal is the client's own; the node server's answers before it
        // (its RSA work on the channel) take long on a loaded machine.
        config.timeoutMs = 60'000;
        config.securityMode = MessageSecurityMode::SignAndEncrypt;
        config.security.certificate = readDer(folder / "cert.pem", EncryptionFileReaderType::Certificate);
        config.security.privateKey = readDer(folder / "key.pem", EncryptionFileReaderType::PrivateKey);
        // The certificate under test is itself on the trust list, so the refusal must come from
        // its dates, URI or key usage and not from BadCertificateUntrusted.
        config.security.trustedServers = {readDer(certificate, EncryptionFileReaderType::Certificate)};
        std::vector<std::string> lines;
        config.log = [&](LogLevel, std::string_view line) { lines.emplace_back(line); };
        OpcUaClient client(config);
        // On a mismatch the message names the status the client kept from this connect.
        EXPECT_EQ(client.connect(server.url()), c.expected) << statusCodeName(client.connectStatus());
        EXPECT_EQ(lines.size(), 1u);
        server.stop();
    }
}

}  // namespace
}  // namespace OstrelIot::OpcUa
