// The client settings of a secured connection, from real certificate files.
#include "OPCUAConnectionConfigurator.hpp"
#include "ostrel/testing/DriverTestSupport.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace OstrelIot::DriverOpcua {
namespace {

using CertificateHandling::CertificateGenerator;
using CertificateHandling::EncryptionFileReader;
using CertificateHandling::EncryptionFileReaderType;
using CertificateHandling::HashAlgorithm;

// Bundles what one configuration attempt leaves behind: the log lines, the client whose settings
// were filled in, and the error text. The default initialisers give each attempt its own logger
// and client, so attempts do not mix.
struct Configured {
    std::shared_ptr<DriverTesting::RecordingLogger> logger = std::make_shared<DriverTesting::RecordingLogger>();
    StackClient client = std::make_shared<OpcUa::OpcUaClient>();
    // Empty when configure() did not throw.
    std::string error;
};

Configured configure(std::filesystem::path const& folder, OPCUAConnectionConfigParameters parameters) {
    Configured result;
    OPCUAConnectionEncryptionConfigurator configurator(result.logger, std::move(parameters), folder);
    try {
        configurator.configure(result.client, true);
    } catch (std::runtime_error const& error) {
        // The text is kept so that a test can check failure and success alike. Exceptions that do
        // not derive from std::runtime_error pass through and fail the test.
        result.error = error.what();
    }
    return result;
}

// Reads a PEM file into the binary form that the client's settings hold, so the expected and the
// configured bytes can be compared directly.
OpcUa::ByteString der(std::filesystem::path const& file, EncryptionFileReaderType type) {
    auto const bytes = EncryptionFileReader().readFile(file, type);
    return OpcUa::ByteString(bytes.begin(), bytes.end());
}

// Three attempts run on the same folder, and their order matters: the first needs it without a
// client certificate, the second creates cert.pem and key.pem, and the third falls back on that
// certificate.
TEST(OpcuaConfiguratorTest, CertificatesKeysAndTrustedServers) {
    Testing::TempDirectory folder;
    Testing::TempDirectory other;
    // The server's pair is made in a second folder, so the data folder still has no certificate of
    // its own for the first attempt.
    CertificateGenerator().generate(other / "server.pem", other / "server-key.pem", HashAlgorithm::Sha256);
    std::filesystem::create_directories(folder / "trustedServers");
    std::filesystem::copy_file(other / "server.pem", folder / "trustedServers" / "a.pem");
    Testing::writeTextFile(folder / "trustedServers" / "b.pem", "damaged");

    // Nothing to read and nothing to generate: the connection fails, it is
    // not made without security.
    auto const missing = configure(folder.path(), {});
    EXPECT_EQ(missing.error, "Couldn't open PEM certificate file");
    EXPECT_EQ(missing.logger->count(
                  "error Couldn't configure encryption for client. Error: Couldn't open PEM certificate file"),
              1u);
    // The settings were not switched to a secured mode, so the thrown error is what has to stop
    // the connection.
    EXPECT_EQ(missing.client->config().securityMode, OpcUa::MessageSecurityMode::None);

    OPCUAConnectionConfigParameters generate;
    generate.generateClientCertificate = true;
    auto const generated = configure(folder.path(), generate);
    ASSERT_EQ(generated.error, "");
    auto const& config = generated.client->config();
    EXPECT_EQ(config.securityMode, OpcUa::MessageSecurityMode::SignAndEncrypt);
    // The files are read again after the attempt, which shows that the generated pair was stored
    // and that the client uses the stored one.
    EXPECT_EQ(config.security.certificate, der(folder / "cert.pem", EncryptionFileReaderType::Certificate));
    EXPECT_EQ(config.security.privateKey, der(folder / "key.pem", EncryptionFileReaderType::PrivateKey));
    // One entry is expected from two files: a.pem is taken, while the damaged b.pem is logged and
    // left out without failing the configuration.
    EXPECT_EQ(config.security.trustedServers,
              std::vector<OpcUa::ByteString>{der(other / "server.pem", EncryptionFileReaderType::Certificate)});
    EXPECT_EQ(generated.logger->count(
                  "error Couldn't read b.pem as trusted server certificate. Error: Couldn't read PEM certificate"),
              1u);
    EXPECT_TRUE(config.clientDescription.applicationUri.starts_with("urn:")) << config.clientDescription.applicationUri;

    // Custom files: a relative path lies in the data folder, ".PEM" is PEM,
    // a missing custom file gives the default one.
    std::filesystem::copy_file(other / "server-key.pem", folder / "custom.PEM");
    // Generating is not requested here. The default certificate can be read because the attempt
    // before left it in the folder.
    OPCUAConnectionConfigParameters custom;
    custom.costumeClientCertificatePath = "absent.pem";
    custom.costumeClientPrivateKeyPath = "custom.PEM";
    auto const customised = configure(folder.path(), custom);
    ASSERT_EQ(customised.error, "");
    EXPECT_EQ(customised.client->config().security.certificate,
              der(folder / "cert.pem", EncryptionFileReaderType::Certificate));
    // This key belongs to the other pair, so it can have come from custom.PEM alone. Certificate
    // and key are chosen independently: one falls back to the default while the other is custom.
    EXPECT_EQ(customised.client->config().security.privateKey,
              der(other / "server-key.pem", EncryptionFileReaderType::PrivateKey));
}

}  // namespace
}  // namespace OstrelIot::DriverOpcua
