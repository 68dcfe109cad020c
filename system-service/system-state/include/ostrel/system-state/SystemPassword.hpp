#pragma once

#include "ostrel/host/IConfigurationLoader.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace OstrelIot::SystemService {

// The system password: the one owner of the global configuration key
// "passwordHash", which it alone reads and writes. One instance is shared by
// the HTTP and the HTTPS server, and the digest is read from the global
// configuration at every check, so a change made through either server, or
// in the file, holds everywhere at once.
class SystemPassword {
public:
    explicit SystemPassword(std::unique_ptr<IConfigurationLoader> configurationLoader);

    // While the global configuration cannot be read, the digest read last
    // stays in force (none before the first read: then nothing matches).
    bool matches(std::string const& password);

    // Checks the old password and stores the digest of the new one in the
    // global configuration. False for a wrong old password. A failed write
    // raises, and the old password stays in force.
    bool change(std::string const& oldPassword, std::string const& newPassword);

    IConfigurationLoader& getConfigurationLoader() { return *configurationLoader; }

private:
    bool matchesStoredDigest(std::string const& password);

    std::mutex mutex;
    std::unique_ptr<IConfigurationLoader> configurationLoader;
    std::string digest;
};

}  // namespace OstrelIot::SystemService
