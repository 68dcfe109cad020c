#pragma once

#include "ostrel/core/OstrelIotDirectory.hpp"

#include <filesystem>
#include <unordered_map>

namespace OstrelIot {

// The well-known folders.
class IDirectoryHelper {
public:
    virtual ~IDirectoryHelper() = default;
    // Moves the folders given with a non-empty path (made absolute at each
    // lookup). Called once at start-up, before any service exists.
    virtual void setFolderLocations(std::unordered_map<OstrelIotDirectory, std::filesystem::path> const& locations) = 0;
    // Where the folder is now; creates nothing.
    virtual std::filesystem::path getFolderLocation(OstrelIotDirectory directory) const = 0;
};

}  // namespace OstrelIot
