#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string_view>

namespace OstrelIot {

// Replaces a file whole: the content goes to a new file in the same folder,
// is flushed to the disk and then renamed over the target, so that a reader,
// a crash or a power loss sees the old file or the new one, never a part.
// The new file keeps the mode of the file it replaces, or gets the given
// mode. Raises std::filesystem::filesystem_error when anything fails; the
// target is then unchanged. The parent folder must exist.
// A symbolic link is written through to the file it names, except in a
// project folder (<projects>/<name>, the projects folder of
// DirectoryLocationStore): there a link that leads out of the project is
// refused with an error line, whether it is the file or a folder on its way.
void writeFileAtomically(std::filesystem::path const& target, std::string_view content,
                         std::optional<mode_t> mode = std::nullopt);

// Receives the content of a file piece by piece.
using ContentSink = std::function<void(std::string_view)>;

// Reads the content once it is written whole, before it replaces the
// target; raises to keep the target as it is.
using WrittenCheck = std::function<void(std::istream& written)>;

// As above, the content handed over piecewise by `produce`, so that a large
// file never stands whole in memory. Whatever `produce` or `check` (when
// given) raises leaves the target unchanged and is passed on.
void writeFileAtomicallyFrom(std::filesystem::path const& target,
                             std::function<void(ContentSink const&)> const& produce,
                             std::optional<mode_t> mode = std::nullopt, WrittenCheck const& check = {});

// A new text written beside its file, not yet in its place.
struct FileBeside {
    // The file it is to replace (a symbolic link resolved to the file it
    // names, as writeFileAtomically writes through it).
    std::filesystem::path target;
    // The new file, under the name writeFileAtomically gives its own
    // (isAtomicWriteTemporaryName), written whole and flushed; its entry in
    // the folder is not flushed yet.
    std::filesystem::path written;
};

// writeFileAtomically without the final rename: for a change of several
// files that are put in place together (FileJournal). The caller renames
// the new file over the target or removes it; one left behind by a crash is
// removed at the next start with the other files of interrupted writes.
FileBeside writeFileBeside(std::filesystem::path const& target, std::string_view content,
                           std::optional<mode_t> mode = std::nullopt);

// Flushes the folder's list of entries to the disk, so that a file created,
// renamed or removed in it stays so after a power loss. Raises
// std::filesystem::filesystem_error when the folder cannot be opened or
// flushed: what it holds may not survive a power loss, and a change that
// waits for it must not be reported as stored.
void syncFolder(std::filesystem::path const& folder);

// Makes the folder and those of its parents that are missing, and flushes
// the entry of each new one in its parent: a file written into it and
// reported as stored then outlasts a power loss with the folders that lead
// to it. Raises std::filesystem::filesystem_error as syncFolder does, or
// when a folder cannot be made.
void createFoldersSynced(std::filesystem::path const& folder);

// Flushes every file below the folder, and the entry lists of the folder and
// of every folder below it, to the disk: files written in place (not through
// the writer above) that must survive a power loss once they are reported
// as stored. Links are not followed. Raises std::filesystem::filesystem_error
// naming the first file or folder that cannot be flushed.
void syncTree(std::filesystem::path const& folder);

// Whether the name is one that writeFileAtomically gives its new file
// (".<target name>.<process id>-<counter>.tmp").
bool isAtomicWriteTemporaryName(std::string_view fileName);

// Removes the new files that interrupted writes left in the folder and all
// folders below it (links are not followed), and nothing else. Meant for the
// start, before anything writes there: a write in progress would lose its
// file. Never raises: what cannot be read or removed is left. Returns how many
// files were removed.
std::size_t removeLeftoverTemporaryFiles(std::filesystem::path const& folder);

}  // namespace OstrelIot
