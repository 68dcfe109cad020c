/*
 * Fills in a client's security settings ahead of a connection attempt, either without encryption
 * or with a client certificate, its key and SignAndEncrypt. Both ways start from resetConfig and
 * can load the server certificates of "trustedServers" through the same function. An unreadable
 * server certificate costs only itself, while a client certificate or key that fails to load ends
 * the attempt with an exception. Encrypted configuring runs under one lock for the whole process,
 * because connections may share the files in the data folder.
 */
#include "OPCUAConnectionConfigurator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace OstrelIot::DriverOpcua {
namespace {

OpcUa::ByteString toByteString(std::vector<std::uint8_t> const& bytes) {
    return OpcUa::ByteString(bytes.begin(), bytes.end());
}

// A name ending in ".pem" in any letter case is PEM; anything else DER.
std::vector<std::uint8_t> readEncryptionFile(CertificateHandling::EncryptionFileReader const& reader,
                                             std::filesystem::path const& path,
                                             CertificateHandling::EncryptionFileReaderType type) {
    // The extension keeps its dot, so "server.PEM" gives ".PEM" and compares as ".pem". The lambda
    // takes unsigned char because std::tolower is undefined for the negative values a plain char
    // can hold.
    auto extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".pem") return reader.readDERFile(path);
    return type == CertificateHandling::EncryptionFileReaderType::Certificate ? reader.readPEMCertificate(path)
                                                                              : reader.readPEMPrivateKey(path);
}

}  // namespace

std::vector<OpcUa::ByteString> readTrustedServerCertificates(IDriverLogger& logger,
                                                             std::filesystem::path const& dataDirectory) {
    CertificateHandling::EncryptionFileReader const fileReader;
    std::vector<OpcUa::ByteString> certificates;
    auto const folder = dataDirectory / "trustedServers";
    std::error_code error;
    // A missing folder gives an empty list and no log line; with an error_code a failed check
    // counts as false instead of throwing.
    if (!std::filesystem::is_directory(folder, error)) return certificates;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        try {
            certificates.push_back(toByteString(readEncryptionFile(
                fileReader, entry.path(), CertificateHandling::EncryptionFileReaderType::Certificate)));
        } catch (std::runtime_error const& failure) {
            logger.error(fmt::format("Couldn't read {} as trusted server certificate. Error: {}",
                                     entry.path().filename().string(), failure.what()));
        }
    }
    return certificates;
}

void OPCUAConnectionDefaultConfigurator::configure(StackClient const& client, bool) {
    client->resetConfig();
    // An object made by the default constructor has no logger, so this test must come before the
    // dereference; the settings then stay as resetConfig left them.
    if (logger && !dataDirectory.empty()) {
        client->config().security.trustedServers = readTrustedServerCertificates(*logger, dataDirectory);
    }
}

OPCUAConnectionEncryptionConfigurator::OPCUAConnectionEncryptionConfigurator(std::shared_ptr<IDriverLogger> logger,
                                                                             OPCUAConnectionConfigParameters parameters,
                                                                             std::filesystem::path dataDirectory)
    : logger(std::move(logger)), parameters(std::move(parameters)), dataDirectory(std::move(dataDirectory)) {}

std::filesystem::path OPCUAConnectionEncryptionConfigurator::choose(std::filesystem::path const& custom,
                                                                    std::filesystem::path const& fallback) const {
    // Tested first because an empty path counts as relative: joined to dataDirectory it would name
    // the folder itself, which exists and would be returned as the file.
    if (custom.empty()) return fallback;
    auto const path = custom.is_relative() ? dataDirectory / custom : custom;
    std::error_code error;
    return std::filesystem::exists(path, error) ? path : fallback;
}

void OPCUAConnectionEncryptionConfigurator::configure(StackClient const& client, bool logErrors) {
    // Connections connect on threads of their own: the first to need the
    // generated certificate makes it while the others wait, then find it.
    static std::mutex certificateFiles;
    // Held until the method returns, so no other connection generates the files while this one
    // reads them.
    std::lock_guard lock(certificateFiles);
    client->resetConfig();
    try {
        auto const certificateFile = dataDirectory / "cert.pem";
        auto const keyFile = dataDirectory / "key.pem";
        // With the flag off, cert.pem and key.pem are still the fallbacks below and must already
        // lie in the data folder unless custom files exist.
        if (parameters.generateClientCertificate) {
            certificateGenerator.generate(certificateFile, keyFile, CertificateHandling::HashAlgorithm::Sha256);
        }
        auto const certificate =
            readEncryptionFile(fileReader, choose(parameters.costumeClientCertificatePath, certificateFile),
                               CertificateHandling::EncryptionFileReaderType::Certificate);
        auto const key = readEncryptionFile(fileReader, choose(parameters.costumeClientPrivateKeyPath, keyFile),
                                            CertificateHandling::EncryptionFileReaderType::PrivateKey);
        auto& config = client->config();
        config.security.certificate = toByteString(certificate);
        config.security.privateKey = toByteString(key);
        config.security.trustedServers = readTrustedServerCertificates();
        config.securityMode = OpcUa::MessageSecurityMode::SignAndEncrypt;
        // The stack picks the strongest policy the server offers.
        config.securityPolicyUri.clear();
        // Servers compare the application URI a client states with the one in its certificate and
        // may refuse a mismatch, so it is taken from the certificate in use.
        config.clientDescription.applicationUri = fileReader.getSubjectAltNameOrName(certificate);
    } catch (std::runtime_error const& error) {
        if (logErrors) logger->error(fmt::format("Couldn't configure encryption for client. Error: {}", error.what()));
        // A failure after the first assignment would leave a half-filled config on the client, so
        // it is reset before the rethrow. The caller gets the exception even when logErrors is
        // false.
        client->resetConfig();
        throw;
    }
}

std::vector<OpcUa::ByteString> OPCUAConnectionEncryptionConfigurator::readTrustedServerCertificates() const {
    // The namespace must be spelled out: the bare name would find this member, which takes no
    // arguments.
    return DriverOpcua::readTrustedServerCertificates(*logger, dataDirectory);
}

}  // namespace OstrelIot::DriverOpcua
