#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/TagValue.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace OstrelIot {

// The installation's global configuration: "global-configuration.json" in
// the "configuration" folder of the user data. The host writes it; services
// read what concerns them all from it.
std::filesystem::path globalConfigurationFile(IDirectoryHelper const& folders);

// What a key the file lacks reads as: the log level, the digest of the
// factory password "admin" and the services to start.
ConfigurationMap const& defaultGlobalConfiguration();

// The one reader of the file's settings, for every server that checks the
// system password: its keys, and the defaults of those it lacks (the
// defaults alone when there is no file). Throws when the file cannot be
// read, is past its bound or is no JSON. Writes nothing.
ConfigurationMap readGlobalConfiguration(IDirectoryHelper const& folders, IFileHandling const& files);

// Its list "allowedHostNames": the names, besides its own, by which the
// device is reached, for every web server's Host check. A configuration map
// holds no lists, so it is read from the file itself. Empty when the file,
// the key or the list is missing or unreadable; members that are not texts
// are left out.
std::vector<std::string> readAllowedHostNames(IDirectoryHelper const& folders, IFileHandling const& files);

}  // namespace OstrelIot
