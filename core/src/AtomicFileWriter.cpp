#include "ostrel/core/AtomicFileWriter.hpp"

#include "ostrel/core/DirectoryLocationStore.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <system_error>
#include <vector>

namespace OstrelIot {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(char const* what, fs::path const& target, int error) {
    throw fs::filesystem_error(what, target, std::error_code(error, std::system_category()));
}

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// Opens a new file beside the target. The name is unique within the process
// (process id and a counter); O_EXCL settles any clash with a left-over file.
int createTemporary(fs::path const& folder, fs::path const& target, mode_t mode, fs::path& temporary) {
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary =
            folder / fmt::format(".{}.{}-{}{}", target.filename().native(), ::getpid(), counter++, TEMPORARY_SUFFIX);
        int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    fail("cannot create a file beside", target, errno);
}

// The project folder (<projects>/<name>) that holds the path, if one does.
std::optional<fs::path> projectFolderOf(fs::path const& path) {
    std::error_code error;
    fs::path projects;
    try {
        projects =
            fs::absolute(DirectoryLocationStore::instance().getDirectoryLocation(OstrelIotDirectory::Projects), error)
                .lexically_normal();
    } catch (std::exception const&) {
        return std::nullopt;
    }
    auto const absolute = fs::absolute(path, error).lexically_normal();
    if (error) return std::nullopt;
    if (projects.filename().empty()) projects = projects.parent_path();
    auto const [projectsEnd, at] = std::mismatch(projects.begin(), projects.end(), absolute.begin(), absolute.end());
    if (projectsEnd != projects.end() || at == absolute.end()) return std::nullopt;
    // The folder itself is no file of a project.
    if (std::next(at) == absolute.end()) return std::nullopt;
    return projects / *at;
}

// As the system's own limit on links in one path.
constexpr int MAX_LINK_HOPS = 40;

bool liesInside(fs::path const& path, fs::path const& folder) {
    auto const [folderEnd, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folderEnd == folder.end() && at != path.end();
}

// A project comes from outside the program (an upload, a copied folder):
// a symbolic link in it, to the file or to a folder on the way, must not
// carry a write of ours out of it, say onto the global configuration.
// Links that stay inside the project are followed.
void refuseLinksOutOfTheProject(fs::path const& target) {
    auto const project = projectFolderOf(target);
    if (!project) return;
    std::error_code error;
    auto const folder = fs::canonical(*project, error);
    if (error) return;  // no folder: the write fails on its own
    // The links of the file itself are followed by hand: weakly_canonical
    // takes one that leads nowhere (yet) for a file of the project.
    auto resolved = target;
    for (int hop = 0; hop < MAX_LINK_HOPS && fs::is_symlink(resolved, error); ++hop) {
        auto const next = fs::read_symlink(resolved, error);
        if (error) return;
        resolved = next.is_absolute() ? next : resolved.parent_path() / next;
    }
    resolved = fs::weakly_canonical(resolved, error);
    if (error) return;  // a loop of links: the write fails on its own
    if (liesInside(resolved, folder)) return;
    spdlog::error("system: Refused to replace {}: it is a link that leads out of the project folder {}",
                  target.string(), project->string());
    fail("refuses to replace a link that leads out of the project folder", target, EPERM);
}

// Takes a run of at least one decimal digit off the end of the text.
bool dropTrailingDigits(std::string_view& text) {
    auto const size = text.size();
    while (!text.empty() && text.back() >= '0' && text.back() <= '9') text.remove_suffix(1);
    return text.size() < size;
}

}  // namespace

bool isAtomicWriteTemporaryName(std::string_view name) {
    // Read from the end: the target's own name may hold dots, dashes and digits.
    if (!name.ends_with(TEMPORARY_SUFFIX)) return false;
    name.remove_suffix(TEMPORARY_SUFFIX.size());
    if (!dropTrailingDigits(name) || !name.ends_with('-')) return false;
    name.remove_suffix(1);
    if (!dropTrailingDigits(name) || !name.ends_with('.')) return false;
    name.remove_suffix(1);
    return name.size() >= 2 && name.front() == '.';
}

std::size_t removeLeftoverTemporaryFiles(fs::path const& folder) {
    std::size_t removed = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored) && it->is_regular_file(ignored) &&
            isAtomicWriteTemporaryName(it->path().filename().native()) && fs::remove(it->path(), ignored)) {
            ++removed;
        }
    }
    return removed;
}

void writeFileAtomically(fs::path const& target, std::string_view content, std::optional<mode_t> mode) {
    writeFileAtomicallyFrom(
        target, [content](ContentSink const& sink) { sink(content); }, mode);
}

namespace {

// The new file beside the target, written whole and flushed, and the
// target it is to replace (a link resolved to the file it names).
struct WrittenBeside {
    fs::path target;
    fs::path written;
};

WrittenBeside writeBeside(fs::path const& requested, std::function<void(ContentSink const&)> const& produce,
                          std::optional<mode_t> mode, WrittenCheck const& check) {
    refuseLinksOutOfTheProject(requested);
    // Writing through a symbolic link changes the file it points to; so does
    // replacing it.
    fs::path target = requested;
    std::error_code ignored;
    if (fs::is_symlink(target, ignored)) {
        if (auto resolved = fs::canonical(target, ignored); !ignored) target = resolved;
    }
    struct stat existing {};
    bool const replacing = ::stat(target.c_str(), &existing) == 0;
    mode_t const fileMode = mode ? *mode : replacing ? (existing.st_mode & 07777) : 0666;
    auto const folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

    fs::path temporary;
    int fd = createTemporary(folder, target, fileMode, temporary);
    auto discard = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
        ::unlink(temporary.c_str());
    };
    auto abandon = [&](char const* what, int error) {
        discard();
        fail(what, target, error);
    };
    // The umask may have taken bits off a kept or a given mode.
    if ((mode || replacing) && ::fchmod(fd, fileMode) != 0) abandon("cannot set the mode of", errno);
    auto writeAll = [&](std::string_view bytes) {
        for (std::size_t written = 0; written < bytes.size();) {
            auto const n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                abandon("cannot write", errno);
            }
            written += static_cast<std::size_t>(n);
        }
    };
    // Small pieces are gathered into few system calls; a large one goes
    // straight through.
    constexpr std::size_t BUFFER_SIZE = 64 * 1024;
    std::string buffer;
    try {
        produce([&](std::string_view piece) {
            if (buffer.size() + piece.size() > BUFFER_SIZE) {
                writeAll(buffer);
                buffer.clear();
            }
            if (piece.size() >= BUFFER_SIZE) {
                writeAll(piece);
            } else {
                if (buffer.capacity() < BUFFER_SIZE) buffer.reserve(BUFFER_SIZE);
                buffer.append(piece);
            }
        });
        writeAll(buffer);
        if (check) {
            std::ifstream written(temporary, std::ios::binary);
            if (!written) abandon("cannot read back", errno);
            check(written);
        }
    } catch (...) {
        if (fd >= 0) discard();
        throw;
    }
    if (::fsync(fd) != 0) abandon("cannot flush", errno);
    int const closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon("cannot write", errno);
    return {std::move(target), std::move(temporary)};
}

}  // namespace

void writeFileAtomicallyFrom(fs::path const& requested, std::function<void(ContentSink const&)> const& produce,
                             std::optional<mode_t> mode, WrittenCheck const& check) {
    auto const beside = writeBeside(requested, produce, mode, check);
    if (::rename(beside.written.c_str(), beside.target.c_str()) != 0) {
        int const error = errno;
        ::unlink(beside.written.c_str());
        fail("cannot replace", beside.target, error);
    }
    // The new name reaches the disk with the folder's own entry list.
    syncFolder(beside.target.has_parent_path() ? beside.target.parent_path() : fs::path("."));
}

FileBeside writeFileBeside(fs::path const& target, std::string_view content, std::optional<mode_t> mode) {
    auto beside = writeBeside(
        target, [content](ContentSink const& sink) { sink(content); }, mode, {});
    return {std::move(beside.target), std::move(beside.written)};
}

namespace {

void flushOrThrow(fs::path const& path, int flags) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) fail("cannot open to flush", path, errno);
    int const flushed = ::fsync(fd);
    int const error = errno;
    ::close(fd);
    // A file system that cannot flush a folder's entries (EINVAL) keeps them
    // as it keeps them: nothing more can be done for them.
    if (flushed != 0 && !((flags & O_DIRECTORY) && error == EINVAL)) fail("cannot flush", path, error);
}

}  // namespace

void syncFolder(fs::path const& folder) { flushOrThrow(folder, O_DIRECTORY); }

void createFoldersSynced(fs::path const& folder) {
    std::vector<fs::path> missing;
    for (auto at = folder; !at.empty() && !fs::exists(at); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    if (missing.empty()) return;
    fs::create_directories(folder);
    for (auto const& made : missing) syncFolder(made.has_parent_path() ? made.parent_path() : fs::path("."));
}

void syncTree(fs::path const& folder) {
    // Files first, each folder after what it holds: a folder's entry on the
    // disk then never names a file whose content is not there yet.
    std::vector<fs::path> folders{folder};
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink()) continue;
        if (entry.is_directory()) {
            folders.push_back(entry.path());
        } else if (entry.is_regular_file()) {
            flushOrThrow(entry.path(), O_NOFOLLOW);
        }
    }
    for (auto const& each : std::views::reverse(folders)) flushOrThrow(each, O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace OstrelIot
