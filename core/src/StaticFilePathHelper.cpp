#include "ostrel/core/StaticFilePathHelper.hpp"

#include <algorithm>

namespace OstrelIot {

namespace fs = std::filesystem;

namespace {

// Component by component, so that /srv/www2 is not taken to lie in /srv/www.
bool isInside(fs::path const& root, fs::path const& candidate) {
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (c == candidate.end() || *c != *r) return false;
    }
    return true;
}

}  // namespace

StaticFilePathHelper::StaticFilePathHelper(std::unique_ptr<IFileHandling> fileHandling,
                                           std::unique_ptr<IDirectoryHandling> directoryHandling)
    : fileHandling(std::move(fileHandling)), directoryHandling(std::move(directoryHandling)) {}

std::optional<fs::path> StaticFilePathHelper::resolveInside(fs::path const& root, fs::path const& requested) {
    // The operating system would cut the name at a zero byte, after the
    // extension was judged on the whole.
    if (requested.native().find('\0') != std::string::npos) return std::nullopt;
    try {
        // Both sides resolved alike: the candidate's links are resolved to
        // catch a link out of the root, and a root that is reached through a
        // link must still contain its own files.
        auto const base = fs::weakly_canonical(root);
        auto candidate = fs::weakly_canonical(base / requested.relative_path());
        if (!isInside(base, candidate)) return std::nullopt;
        return candidate;
    } catch (fs::filesystem_error const&) {
        // A request path the system cannot resolve (too long, a loop of links).
        return std::nullopt;
    }
}

std::optional<fs::path> StaticFilePathHelper::getPath(fs::path const& root, fs::path const& requested) const {
    try {
        auto candidate = resolveInside(root, requested);
        if (!candidate) return std::nullopt;
        bool const exists = fileHandling->exists(*candidate);
        bool const hasExtension = candidate->has_extension();
        if (exists && !hasExtension) {
            candidate = resolveInside(root, requested / "index.html");
        } else if (!exists && hasExtension) {
            return std::nullopt;
        } else if (!exists) {
            candidate = resolveInside(root, "index.html");
        }
        // Checked again: "index.html" may itself be a link, and a folder is
        // never delivered as a file, whatever its name looks like.
        if (!candidate || !fileHandling->exists(*candidate) || directoryHandling->existDir(*candidate))
            return std::nullopt;
        return candidate;
    } catch (fs::filesystem_error const&) {
        return std::nullopt;
    }
}

}  // namespace OstrelIot
