#pragma once

#include "ostrel/core/OstrelIotDirectory.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

namespace OstrelIot {

// The process-wide table of where the well-known folders are. Locations are
// not cached: every lookup asks its supplier again, so the projects and
// databases folders follow a moved user data folder, and a relative override
// is resolved against the working directory of the lookup.
class DirectoryLocationStore {
public:
    using Supplier = std::function<std::filesystem::path()>;

    static DirectoryLocationStore& instance();

    // Replaces the folders given with a non-empty path; the others stay.
    void setDirectoryLocations(std::unordered_map<OstrelIotDirectory, std::filesystem::path> const& locations);
    // Raises std::out_of_range for a value without an entry.
    std::filesystem::path getDirectoryLocation(OstrelIotDirectory directory) const;
    // Back to the built-in locations (for tests that moved folders).
    void restoreDefaults();

private:
    DirectoryLocationStore();

    // Written once at start-up; the lock only keeps a late writer (tests)
    // from racing the readers. Suppliers run outside it, since the projects
    // and databases suppliers look up the user data folder.
    mutable std::mutex mutex;
    std::map<OstrelIotDirectory, Supplier> suppliers;
};

}  // namespace OstrelIot
