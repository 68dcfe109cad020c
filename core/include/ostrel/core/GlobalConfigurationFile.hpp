#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IFileHandling.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace OstrelIot {

// The installation's global configuration: "global-configuration.json" in
// the "configuration" folder of the user data. The host writes it; services
// read what concerns them all from it.
std::filesystem::path globalConfigurationFile(IDirectoryHelper const& folders);

// Its list "allowedHostNames": the names, besides its own, by which the
// device is reached, for every web server's Host check. A configuration map
// holds no lists, so it is read from the file itself. Empty when the file,
// the key or the list is missing or unreadable; members that are not texts
// are left out.
std::vector<std::string> readAllowedHostNames(IDirectoryHelper const& folders, IFileHandling const& files);

}  // namespace OstrelIot
