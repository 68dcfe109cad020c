/*
 * Checks and replaces the system password, which the global configuration keeps as a salted
 * digest. Checks and changes take turns on one mutex, and both go through matchesStoredDigest,
 * which reads the entry anew and remembers it, so that a failed read falls back on the last digest
 * known.
 */
#include "ostrel/system-state/SystemPassword.hpp"

#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/system-state/ConstantTime.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::SystemService {

namespace {

std::string const PASSWORD_HASH_KEY = "passwordHash";

}  // namespace

SystemPassword::SystemPassword(std::unique_ptr<IConfigurationLoader> configurationLoader)
    : configurationLoader(std::move(configurationLoader)) {}

bool SystemPassword::matches(std::string const& password) {
    std::lock_guard lock(mutex);
    return matchesStoredDigest(password);
}

bool SystemPassword::change(std::string const& oldPassword, std::string const& newPassword) {
    std::lock_guard lock(mutex);
    if (!matchesStoredDigest(oldPassword)) return false;
    auto newDigest = Base64Hasher::saltAndHashPassword(newPassword);
    auto configuration = configurationLoader->getGlobalConfiguration();
    // The map just read goes back whole with one entry replaced, so the other settings stay.
    configuration[PASSWORD_HASH_KEY] = TagValue(newDigest);
    configurationLoader->writeGlobalConfig(configuration);
    // Set after the write: if that throws, the digest held here stays the old one.
    digest = std::move(newDigest);
    return true;
}

bool SystemPassword::matchesStoredDigest(std::string const& password) {
    try {
        auto const configuration = configurationLoader->getGlobalConfiguration();
        auto const entry = configuration.find(PASSWORD_HASH_KEY);
        digest = entry == configuration.end() ? std::string() : entry->second.toString();
    } catch (std::exception const& error) {
        spdlog::warn(
            "system: Couldn't read the password digest from the global configuration, the last one read "
            "stays in force: {}",
            error.what());
    }
    return equalInConstantTime(Base64Hasher::saltAndHashPassword(password), digest);
}

}  // namespace OstrelIot::SystemService
