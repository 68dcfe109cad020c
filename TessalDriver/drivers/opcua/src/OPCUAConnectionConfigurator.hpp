#pragma once

#include "OpcuaRecords.hpp"
#include "ostrel/core/CertificateGenerator.hpp"
#include "ostrel/core/EncryptionFileReader.hpp"
#include "ostrel/driver/IDriverLogger.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace OstrelIot::DriverOpcua {

// Writes the client's settings before each connection attempt.
class IOPCUAConnectionConfigurator {
public:
    virtual ~IOPCUAConnectionConfigurator() = default;
    virtual void configure(StackClient const& client, bool logErrors) = 0;
};

// The certificates of the driver data folder's "trustedServers": every
// readable one; an unreadable one is logged by its file name and left out.
std::vector<OpcUa::ByteString> readTrustedServerCertificates(IDriverLogger& logger,
                                                             std::filesystem::path const& dataDirectory);

// No certificate, no security. A connection that logs in with a user name
// still gets the trusted server certificates: the password is encrypted only
// for one of them, so a server trusted nowhere never receives it.
class OPCUAConnectionDefaultConfigurator final : public IOPCUAConnectionConfigurator {
public:
    OPCUAConnectionDefaultConfigurator() = default;
    OPCUAConnectionDefaultConfigurator(std::shared_ptr<IDriverLogger> logger, std::filesystem::path dataDirectory)
        : logger(std::move(logger)), dataDirectory(std::move(dataDirectory)) {}
    void configure(StackClient const& client, bool logErrors) override;

private:
    std::shared_ptr<IDriverLogger> logger;
    std::filesystem::path dataDirectory;
};

// A client certificate, the trusted server certificates and SignAndEncrypt.
// A failure fails the connection attempt: a connection meant to be secured
// never goes out without security.
class OPCUAConnectionEncryptionConfigurator final : public IOPCUAConnectionConfigurator {
public:
    OPCUAConnectionEncryptionConfigurator(std::shared_ptr<IDriverLogger> logger,
                                          OPCUAConnectionConfigParameters parameters,
                                          std::filesystem::path dataDirectory);
    void configure(StackClient const& client, bool logErrors) override;
    std::vector<OpcUa::ByteString> readTrustedServerCertificates() const;

private:
    // The custom file when it exists, else the default one; relative paths
    // lie in the data folder.
    std::filesystem::path choose(std::filesystem::path const& custom, std::filesystem::path const& fallback) const;

    std::shared_ptr<IDriverLogger> logger;
    OPCUAConnectionConfigParameters parameters;
    CertificateHandling::EncryptionFileReader fileReader;
    CertificateHandling::CertificateGenerator certificateGenerator;
    std::filesystem::path dataDirectory;
};

}  // namespace OstrelIot::DriverOpcua
