/*
 * Declares the folder access behind IDirectoryHandling; the class has no fields, so calls share
 * nothing through the object and work only from their path arguments.
 */
#pragma once

#include "ostrel/core/IDirectoryHandling.hpp"

namespace OstrelIot {

class DirectoryHandling final : public IDirectoryHandling {
public:
    void createDir(std::filesystem::path const& path) const override;
    void deleteDir(std::filesystem::path const& path, bool recursive) const override;
    std::vector<std::filesystem::path> getDirs(std::filesystem::path const& path) const override;
    bool existDir(std::filesystem::path const& path) const override;
};

}  // namespace OstrelIot
