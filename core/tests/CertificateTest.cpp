#include "ostrel/core/CertificateGenerator.hpp"
#include "ostrel/core/EncryptionFileReader.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <boost/asio/ip/host_name.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

using namespace OstrelIot::CertificateHandling;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

std::string quoted(fs::path const& path) { return "'" + path.string() + "'"; }

CommandResult openssl(std::string const& arguments) { return runCommand("openssl " + arguments + " 2>&1"); }

std::vector<std::uint8_t> bytesOf(fs::path const& file) {
    auto const text = readTextFile(file);
    return {text.begin(), text.end()};
}

std::string messageOf(std::function<void()> const& call) {
    try {
        call();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "no error";
}

// A self-signed certificate made by the openssl command, as DER bytes.
std::vector<std::uint8_t> cliCertificate(TempDirectory const& dir, std::string const& name, std::string const& subject,
                                         std::string const& extension) {
    auto const pem = dir / (name + ".pem");
    auto const der = dir / (name + ".der");
    auto const made = openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + quoted(dir / (name + ".key")) + " -out " +
                              quoted(pem) + " -days 1 -subj '" + subject + "' " + extension);
    EXPECT_EQ(made.exitCode, 0) << made.output;
    EXPECT_EQ(openssl("x509 -in " + quoted(pem) + " -outform DER -out " + quoted(der)).exitCode, 0);
    return bytesOf(der);
}

}  // namespace

TEST(CertificateGenerator, MakesAPairThatTheOpensslToolAccepts) {
    TempDirectory dir;
    auto const certificate = dir / "pki/own/cert.pem";
    auto const key = dir / "pki/private/key.pem";
    CertificateGenerator().generate(certificate, key, HashAlgorithm::Sha256);

    EXPECT_EQ(readTextFile(certificate).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(readTextFile(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    struct stat keyStat {};
    ASSERT_EQ(::stat(key.c_str(), &keyStat), 0);
    EXPECT_EQ(keyStat.st_mode & 0777, 0600u);

    auto const host = boost::asio::ip::host_name();
    auto const text = openssl("x509 -noout -text -in " + quoted(certificate));
    ASSERT_EQ(text.exitCode, 0) << text.output;
    for (std::string const& expected : {
             std::string("Version: 3 (0x2)"),
             std::string("Serial Number: 1 (0x1)"),
             std::string("Signature Algorithm: sha256WithRSAEncryption"),
             "Subject: DC = " + host + ", CN = HalvexGTI@" + host,
             "Issuer: DC = " + host + ", CN = HalvexGTI@" + host,
             std::string("Public-Key: (2048 bit)"),
             std::string("Exponent: 65537 (0x10001)"),
             std::string("X509v3 Basic Constraints: critical\n                CA:FALSE"),
             std::string("X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key "
                         "Encipherment, Data Encipherment, Certificate Sign"),
             "URI:urn:" + host + ":HalvexGTI, DNS:" + host,
             std::string("X509v3 Subject Key Identifier"),
             std::string("X509v3 Authority Key Identifier"),
         }) {
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
    }
    auto const verified = openssl("verify -CAfile " + quoted(certificate) + " " + quoted(certificate));
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    auto const checked = openssl("pkey -check -noout -in " + quoted(key));
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_NE(checked.output.find("Key is valid"), std::string::npos) << checked.output;
    auto const keyPublic = openssl("pkey -pubout -in " + quoted(key));
    EXPECT_EQ(openssl("x509 -noout -pubkey -in " + quoted(certificate)).output, keyPublic.output) << "one pair";

    // Exactly 1576800000 seconds of validity.
    auto file = std::fopen(certificate.c_str(), "r");
    std::unique_ptr<X509, decltype(&X509_free)> parsed(PEM_read_X509(file, nullptr, nullptr, nullptr), &X509_free);
    std::fclose(file);
    ASSERT_TRUE(parsed);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(parsed.get()), X509_get0_notAfter(parsed.get())), 1);
    EXPECT_EQ(days * 86400LL + seconds, 1576800000LL);
}

TEST(CertificateGenerator, NeverReplacesAnExistingFileAndSignsOnlyWithAKnownDigest) {
    TempDirectory dir;
    writeTextFile(dir / "key.pem", "mine");
    CertificateGenerator generator;
    generator.generate(dir / "cert.pem", dir / "key.pem", HashAlgorithm::Sha256);
    EXPECT_FALSE(fs::exists(dir / "cert.pem"));
    EXPECT_EQ(readTextFile(dir / "key.pem"), "mine");

    generator.generate(dir / "sha1.pem", dir / "sha1-key.pem", HashAlgorithm::Sha1);
    EXPECT_NE(openssl("x509 -noout -text -in " + quoted(dir / "sha1.pem")).output.find("sha1WithRSAEncryption"),
              std::string::npos);

    std::shared_ptr<X509> unsigned_(X509_new(), &X509_free);
    generator.sign(generator.createPrivateKey(), unsigned_, static_cast<HashAlgorithm>(2));
    EXPECT_EQ(X509_get_signature_nid(unsigned_.get()), NID_undef);

    EXPECT_EQ(messageOf([&] { generator.addExtension(unsigned_, NID_key_usage, "no such usage"); }),
              "Couldn't add certificate extension");
    fs::create_directories(dir / "taken.pem/inner");
    EXPECT_EQ(messageOf([&] { generator.writePrivateKey(generator.createPrivateKey(), dir / "taken.pem"); }),
              "Couldn't write private key to file");
}

TEST(EncryptionFileReader, ReadsPemAsDerAndOtherFilesAsTheyAre) {
    TempDirectory dir;
    // 4096 bits: the DER form of the key is longer than 2 KiB.
    auto const key = dir / "big.pem";
    ASSERT_EQ(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out " + quoted(key)).exitCode, 0);
    ASSERT_EQ(
        openssl("pkey -in " + quoted(key) + " -outform DER -traditional -out " + quoted(dir / "big.der")).exitCode, 0);
    EncryptionFileReader reader;
    auto const keyDer = reader.readFile(key, EncryptionFileReaderType::PrivateKey);
    EXPECT_GT(keyDer.size(), 2048u);
    EXPECT_EQ(keyDer, bytesOf(dir / "big.der"));

    auto const certificateDer = cliCertificate(dir, "server", "/CN=plc01", "");
    EXPECT_EQ(reader.readFile(dir / "server.pem", EncryptionFileReaderType::Certificate), certificateDer);
    EXPECT_EQ(reader.readFile(dir / "server.der", EncryptionFileReaderType::PrivateKey), certificateDer);
    fs::copy_file(dir / "server.pem", dir / "server.PEM");
    EXPECT_EQ(reader.readFile(dir / "server.PEM", EncryptionFileReaderType::Certificate), bytesOf(dir / "server.pem"));

    writeTextFile(dir / "empty.pem", "");
    ASSERT_EQ(openssl("pkey -in " + quoted(key) + " -aes256 -passout pass:secret -out " + quoted(dir / "locked.pem"))
                  .exitCode,
              0);
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    std::vector<Case> const failures = {
        {[&] { reader.readFile(dir / "none.der", EncryptionFileReaderType::Certificate); }, "Couldn't open DER file"},
        {[&] { reader.readPEMCertificate(dir / "none.pem"); }, "Couldn't open PEM certificate file"},
        {[&] { reader.readPEMCertificate(dir / "empty.pem"); }, "Couldn't read PEM certificate"},
        {[&] { reader.readPEMCertificate(key); }, "Couldn't read PEM certificate"},
        {[&] { reader.readPEMPrivateKey(dir / "none.pem"); }, "Couldn't open PEM private key file"},
        {[&] { reader.readPEMPrivateKey(dir / "server.pem"); }, "Couldn't read PEM private key"},
        // An encrypted key fails at once instead of asking for a password.
        {[&] { reader.readPEMPrivateKey(dir / "locked.pem"); }, "Couldn't read PEM private key"},
    };
    for (auto const& failure : failures) EXPECT_EQ(messageOf(failure.call), failure.message);
}

TEST(EncryptionFileReader, NamesACertificateByItsUriOrElseItsSubject) {
    TempDirectory dir;
    CertificateGenerator().generate(dir / "cert.pem", dir / "key.pem", HashAlgorithm::Sha256);
    EncryptionFileReader reader;
    auto const host = boost::asio::ip::host_name();
    EXPECT_EQ(reader.getSubjectAltNameOrName(reader.readFile(dir / "cert.pem", EncryptionFileReaderType::Certificate)),
              "urn:" + host + ":HalvexGTI");

    struct Case {
        std::string subject;
        std::string extension;
        std::string name;
    };
    std::vector<Case> const cases = {
        {"/DC=plc01/CN=dns-only", "-addext subjectAltName=DNS:plc01", "/DC=plc01/CN=dns-only"},
        {"/CN=no-san/O=Plant", "", "/CN=no-san/O=Plant"},
        {"/CN=two-uris", "-addext subjectAltName=DNS:a,URI:urn:first,URI:urn:second", "urn:first"},
    };
    int n = 0;
    for (auto const& c : cases) {
        auto const der = cliCertificate(dir, "c" + std::to_string(n++), c.subject, c.extension);
        EXPECT_EQ(reader.getSubjectAltNameOrName(der), c.name) << c.subject;
    }
    EXPECT_EQ(messageOf([&] {
                  reader.getSubjectAltNameOrName({0x30, 0x82, 0x01, 0x02, 0x03});
              }),
              "Invalid Certificate");
    EXPECT_EQ(messageOf([&] { reader.getSubjectAltNameOrName({}); }), "Invalid Certificate");
}
