#pragma once

#include "ostrel/core/IDirectoryHandling.hpp"
#include "ostrel/core/IFileHandling.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace OstrelIot {

// Maps the path of a web request to the file to deliver below a static root.
class StaticFilePathHelper {
public:
    StaticFilePathHelper(std::unique_ptr<IFileHandling> fileHandling,
                         std::unique_ptr<IDirectoryHandling> directoryHandling);

    // `requested` is the percent-decoded request path. A folder gives its
    // "index.html"; a path without extension that names nothing gives the
    // root's "index.html" (the web application routes it); anything outside
    // the root, a folder, or an existing file without extension gives nothing.
    std::optional<std::filesystem::path> getPath(std::filesystem::path const& root,
                                                 std::filesystem::path const& requested) const;

    // The one check that a requested path stays below its root: `requested`
    // (taken relative to the root) joined to the root, with "..", "." and
    // links resolved as far as the path exists; nothing when the result lies
    // outside the root (by "..", a link, or a zero byte in the name) or
    // cannot be resolved.
    static std::optional<std::filesystem::path> resolveInside(std::filesystem::path const& root,
                                                              std::filesystem::path const& requested);

private:
    std::unique_ptr<IFileHandling> fileHandling;
    std::unique_ptr<IDirectoryHandling> directoryHandling;
};

}  // namespace OstrelIot
