/*
 * Creates, deletes, lists and tests directories. Each method looks at the path first, so that a
 * file in the place of a directory is reported instead of being changed.
 */
#include "ostrel/core/DirectoryHandling.hpp"

#include <stdexcept>

namespace OstrelIot {

namespace fs = std::filesystem;

// Creates missing parents as well, and does nothing if the directory already exists.
void DirectoryHandling::createDir(fs::path const& path) const {
    auto const status = fs::status(path);
    if (!fs::exists(status)) {
        fs::create_directories(path);
    } else if (!fs::is_directory(status)) {
        throw std::runtime_error("path exists and is not a directory");
    }
}

// A missing path counts as already deleted.
void DirectoryHandling::deleteDir(fs::path const& path, bool recursive) const {
    auto const status = fs::status(path);
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status)) throw std::runtime_error("path is not a directory");
    if (recursive) {
        fs::remove_all(path);
    } else {
        // Without recursive, a directory that still has entries makes remove throw.
        fs::remove(path);
    }
}

std::vector<fs::path> DirectoryHandling::getDirs(fs::path const& path) const {
    auto const status = fs::status(path);
    if (!fs::exists(status)) throw std::runtime_error("path does not exists");
    if (!fs::is_directory(status)) throw std::runtime_error("path is not a directory");
    std::vector<fs::path> folders;
    for (auto const& entry : fs::directory_iterator(path)) {
        // Joining the name to the given path keeps results relative if the argument was relative.
        // Their order is unspecified.
        if (entry.is_directory()) folders.push_back(path / entry.path().filename());
    }
    return folders;
}

bool DirectoryHandling::existDir(fs::path const& path) const { return fs::is_directory(path); }

}  // namespace OstrelIot
