/*
 * Forwards to the one DirectoryLocationStore of the process, so helper objects share their
 * locations and a change made through one is seen by the others.
 */
#include "ostrel/core/DirectoryHelper.hpp"

#include "ostrel/core/DirectoryLocationStore.hpp"

namespace OstrelIot {

void DirectoryHelper::setFolderLocations(
    std::unordered_map<OstrelIotDirectory, std::filesystem::path> const& locations) {
    DirectoryLocationStore::instance().setDirectoryLocations(locations);
}

std::filesystem::path DirectoryHelper::getFolderLocation(OstrelIotDirectory directory) const {
    return DirectoryLocationStore::instance().getDirectoryLocation(directory);
}

}  // namespace OstrelIot
