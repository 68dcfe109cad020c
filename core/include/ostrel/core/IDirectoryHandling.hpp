#pragma once

#include <filesystem>
#include <vector>

namespace OstrelIot {

// Folder access of the services; an interface so that a test can stand in.
class IDirectoryHandling {
public:
    virtual ~IDirectoryHandling() = default;
    // Creates the folder with its parents; raises "path exists and is not a
    // directory" when something else stands there.
    virtual void createDir(std::filesystem::path const& path) const = 0;
    // A missing path is no error; something else than a folder raises "path
    // is not a directory".
    virtual void deleteDir(std::filesystem::path const& path, bool recursive) const = 0;
    // The folders (and links to folders) directly inside, in listing order.
    virtual std::vector<std::filesystem::path> getDirs(std::filesystem::path const& path) const = 0;
    virtual bool existDir(std::filesystem::path const& path) const = 0;
};

}  // namespace OstrelIot
