#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"

namespace OstrelIot {

// Every instance works on the one process-wide DirectoryLocationStore.
class DirectoryHelper final : public IDirectoryHelper {
public:
    void setFolderLocations(std::unordered_map<OstrelIotDirectory, std::filesystem::path> const& locations) override;
    std::filesystem::path getFolderLocation(OstrelIotDirectory directory) const override;
};

}  // namespace OstrelIot
